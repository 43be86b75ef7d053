/* The public header compiles as plain C, and the record's layout is what
 * callers in other languages declare. */
#include <stddef.h>

#include "TQX5903.h"

_Static_assert(offsetof(ADPara, CheckStsMode) == 0, "first field");
_Static_assert(offsetof(ADPara, Frequency) == 16, "fifth field");
_Static_assert(offsetof(ADPara, GroundingMode) == 56, "last field");

int tqx_header_compiles_as_c(void) { return (int)sizeof(ADPara); }
