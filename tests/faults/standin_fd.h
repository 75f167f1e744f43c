// The stand-in owns its descriptors as the reference tool does.
#pragma once

#include "vesk/fd.h"

namespace standin {

using OwnedFd = vesk::Fd;

}  // namespace standin
