#include "tests/support/terminal.h"
