#pragma once
// The file-system scanner tool; its exit code.
int scanfsMain(int argc, char** argv);
