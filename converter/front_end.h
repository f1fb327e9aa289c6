// The converter's entry: the command line, the help screen, the dialogue
// that asks for missing file names, the opening of the three files, the
// banner, the conversion and the closing word. Talks to the user in Czech, in
// the Kamenický code page.
#pragma once

// Runs the whole conversion for the program's arguments and ends the program:
// 0 after "Hotovo.", 2 after the help screen or when the output cannot be
// created, the failure code after an unexpected input/output failure, 255
// after a console interrupt.
[[noreturn]] void runConverter();
