#pragma once
// How each archive format delivers its entries: the actions it takes, how a
// directory entry is answered, and how its failures are worded.
#include "delivery/deliver_entry.hpp"

namespace cratelens {

// The ZIP, 7z and tar.gz way: the defaults.
const DeliveryPolicy& plainDeliveryPolicy();
// A .gz file previews only, without the text branch.
const DeliveryPolicy& gzipDeliveryPolicy();
// A .bz2, .xz or .zst file, as a .gz file.
const DeliveryPolicy& bzip2DeliveryPolicy();
const DeliveryPolicy& xzDeliveryPolicy();
const DeliveryPolicy& zstdDeliveryPolicy();
// RAR: only "preview" and "extract", a directory answered, every preview through
// a copy, each failure in a message of its own.
const DeliveryPolicy& rarDeliveryPolicy();

}  // namespace cratelens
