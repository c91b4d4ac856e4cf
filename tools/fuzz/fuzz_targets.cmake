# Injected by tools/fuzz/build.sh through CMAKE_PROJECT_INCLUDE, in a clang build whose code is
# instrumented with -fsanitize=fuzzer-no-link: the libFuzzer targets and the library each one exercises.
set(PL_FUZZ_TARGETS
  "pl_parser:app_data"
  "html_text:app_data"
  "image_decode:platform_graphics"
  "html_import:platform_graphics"
  "property_list:platform_archive"
)
foreach(entry ${PL_FUZZ_TARGETS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 library)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${library})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_features(fuzz_${name} PRIVATE cxx_std_20)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=address,undefined)
endforeach()
