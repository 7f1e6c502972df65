// The statement layer's conformance runner (sql_conformance_runner.h): no
// parameters are bound here.
#include "tests/dbengine/sql/conformance/sql_conformance_runner.h"

int main(int argc, char** argv) { return ov::dbengine::test::RunConformanceFiles(argc, argv, nullptr); }
