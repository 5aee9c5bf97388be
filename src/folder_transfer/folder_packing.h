// Packs an inspected source into one new cache file: a folder as a stored ZIP, a file as a copy.
// Either the finished file comes back or nothing of it remains in the cache.
#pragma once

#include "common/result.h"
#include "folder_transfer/folder_transfer.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"

#include <functional>

namespace folder_transfer {

inline constexpr std::size_t kCopyBufferBytes = 131072;

// The finished record; for a folder it carries the manifest, which is never stored.
common::Result<media_store::MediaFile>
archive_folder_into_store(const media_store::NativeFileStore& store,
                          const InspectedSource& inspected);

common::Result<void> validate_folder_manifest(const media_store::FolderManifest& manifest);

#ifdef TARNWICK_TEST_BUILD
// Runs once per copied file after its entry is started, before its bytes are read.
void set_packing_hook(std::function<void(const WalkEntry&)> hook);
// Runs before each entry of the tree is opened again and compared with its inspection.
void set_entry_hook(std::function<void(const WalkEntry&)> hook);
#endif

} // namespace folder_transfer
