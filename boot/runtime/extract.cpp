#include "boot/runtime/extract.h"
