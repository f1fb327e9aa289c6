#include "tabletools/table_text.h"
