// quillad: the document database server program.
#include "quillad/cmd/cmd.h"

int main(int argc, char** argv) { return quillad::cmd::Execute(argc, argv); }
