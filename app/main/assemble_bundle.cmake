# Assembles "pelloran.bundle" beside the executable: the application's Info.plist and configuration,
# the core's service property list, the catalogue configuration, and the screens' string tables, colour
# and image assets. Run by the build (cmake -P) with SOURCE (the source tree) and BUNDLE (the folder).
file(MAKE_DIRECTORY ${BUNDLE})
file(COPY ${SOURCE}/app/main/resources/ DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/resources/RuvuviVirovod-Info.plist DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/data/resources/CatalogueConfig.plist DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/screens/resources/ DESTINATION ${BUNDLE} PATTERN "*.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
