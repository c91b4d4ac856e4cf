// The application's executable: everything happens in pelloranMain.
#include "app/main/application.h"

int main(int argc, char** argv) { return app::pelloranMain(argc, argv); }
