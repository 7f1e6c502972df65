// Fontconfig keeps its configuration (288 bytes) once per process; the leak
// checker is told to overlook exactly that library. Listed in the sources of
// each suite that draws with the system's fonts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
