#include <gtest/gtest.h>
#include "publish/pack_folder.h"
