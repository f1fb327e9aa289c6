#include "textstream/textstream.h"

int main(int argc, char** argv) {
  startProgram(argc, argv);
  endProgram(0);
}
