// A file that reaches upwards: as a file of the engine it includes the program.
#pragma once

#include "hvsim/engine/machine.h"
#include "hvsim/program/matrix.h"
