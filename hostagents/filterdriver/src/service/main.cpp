/*
 * Hands the command line to EbrServiceMain, whose result becomes the process's exit code.
 */
#include "hostagents/filterdriver/src/service/service_shell.h"

int main(int argc, char** argv) { return ebr::EbrServiceMain(argc, argv); }
