/*
 * Hands the arguments to startProgram, then runs the conversion.
 */
#include "converter/front_end.h"
#include "textstream/program.h"
#include "textstream/textstream.h"

// No return here: runConverter ends the program with its own exit code.
int main(int argc, char** argv) {
  startProgram(argc, argv);
  runConverter();
}
