// Placeholders until media upload is built: every upload fails plainly.
#include "corvimbel/client/client.h"

namespace corvimbel {

base::Result<UploadResponse> Client::Upload(const base::Context&, std::string_view, const MediaType&) {
  return base::Fail("media upload is not available in this build");
}

base::Status Client::DeleteMedia(const base::Context&, const MediaType&, const std::string&, const std::string&,
                                 std::string_view) {
  return base::Fail("media deletion is not available in this build");
}

}  // namespace corvimbel
