#pragma once

// One descriptor-owning type for the whole platform layer: the event source and the IPC
// transport hand descriptors to each other, and the daemon includes both.
#include "xpc/FileHandle.h"
