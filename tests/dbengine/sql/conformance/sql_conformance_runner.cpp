// The statement layer's conformance runner: no parameters are bound here.
#include "tests/dbengine/sql/conformance/conformance_runner.h"

int main(int argc, char** argv) { return ov::dbengine::test::RunConformanceFiles(argc, argv, nullptr); }
