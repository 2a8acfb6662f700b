#include "image/flash_image.h"

#include <algorithm>

namespace quorvel {

FlashImageBytes FlashImage{};

void PatchResetVector(FlashImageBytes& image) {
    // Only the slot's first byte is looked at: a firmware built for this bootloader that fills
    // the slot itself keeps its own content there.
    if (image[ResetVectorSlot] == ErasedByte) {
        std::copy_n(image.begin(), ResetVectorSlotSize, image.begin() + ResetVectorSlot);
    }
    std::copy(BootloaderJump.begin(), BootloaderJump.end(), image.begin());
}

}  // namespace quorvel
