// Entry point of the set-user-ID helper "authorize".
#include "platform/authorize_helper.h"

int main(int argc, char** argv) { return tolvern::authorizeHelperMain(argc, argv); }
