#include "boot/runtime/args.h"
