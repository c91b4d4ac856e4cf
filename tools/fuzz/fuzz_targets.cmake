# Injected by tools/fuzz/build.sh through CMAKE_PROJECT_INCLUDE, in a clang build whose code is
# instrumented with -fsanitize=fuzzer-no-link: the libFuzzer targets over the application's data library.
foreach(name pl_parser html_text)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE app_data)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_features(fuzz_${name} PRIVATE cxx_std_20)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=address,undefined)
endforeach()
