#include "boot/runtime/zstd_adapter.h"
