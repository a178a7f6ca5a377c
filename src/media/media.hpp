#pragma once
// The media folder: copies of cards' audio clips and screenshots in
// $XDG_DATA_HOME/com.quorvilanth.app/media, and their removal once no card uses them.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qrv::media {

// Keeps only ASCII letters, digits, "-" and "_".
std::string sanitize_name_part(std::string_view s);

// Copies the regular file `src_path` into the media folder as "{cardId}_{kind}.{extension}"
// (both sanitized; "bin" when the source has no extension) and returns the stored path.
// An existing file of that name is replaced only once the new copy is complete. The copy is
// 0600 and the media folder (with the folders made for it) 0700, whatever the source's bits.
Result<std::string> persist_media(const std::string& src_path, const std::string& card_id,
                                  const std::string& kind);

// Deletes each path that is a regular file inside the media folder (however the path is
// written); everything else, and every failure to delete, is passed over in silence.
VoidResult delete_media(const std::vector<std::string>& paths);

}  // namespace qrv::media
