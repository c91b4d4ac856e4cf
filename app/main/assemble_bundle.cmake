# Assembles "pelloran.bundle" beside the executable: the application's Info.plist and configuration,
# the core's service property list, the catalogue configuration, and the screens' string tables, colour
# and image assets, and the sign-in component's own "ZuderuSignIn.bundle" (its strings, logo and label
# font, assembled by signin/core). Run by the build (cmake -P) with SOURCE (the source tree), BUNDLE (the
# folder) and SIGNIN_BUNDLE (the assembled sign-in bundle).
file(MAKE_DIRECTORY ${BUNDLE})
file(COPY ${SOURCE}/app/main/resources/ DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/resources/RuvuviVirovod-Info.plist DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/data/wire/resources/CatalogueConfig.plist DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/app/screens/resources/ DESTINATION ${BUNDLE} PATTERN "*.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
file(COPY ${SIGNIN_BUNDLE} DESTINATION ${BUNDLE})
