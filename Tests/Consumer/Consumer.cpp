// The consumer built as C++ (see Consumer.c).
#include "Consumer.c"
