// Emptying a manager: the list is forgotten, the region records are left as they are.

#include "lmm/lmm.h"

extern "C" void lmm_clear(struct lmm *lmm) {
    lmm->regions = nullptr;
}
