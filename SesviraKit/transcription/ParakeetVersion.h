#pragma once

namespace SesviraKit {

// The Parakeet model versions of the engine catalogue: Parakeet TDT 0.6B v3 and its post-trained
// form Parakeet Ultra.
enum class ParakeetVersion { v3, ultra };

} // namespace SesviraKit
