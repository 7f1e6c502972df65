// The database server program: a server engine on its two ports until
// SIGTERM or SIGINT.
#include "apps/ovdbsrvr/program.h"

int main(int argc, char** argv) { return ov::ovdbsrvr::RunProgram(argc, argv); }
