#include "cloud.h"

// Placeholder until the cloud link lands.
namespace quarno {

std::expected<std::string, std::string> connectStateJson(const ConnectState&) { return std::unexpected("not implemented"); }
std::string cloudBaseAddress() { return "https://cloud.quarno.example"; }
std::expected<void, CloudError> consend(std::string_view, std::string_view, const ConnectState&) { return {}; }
std::expected<CloudReply, CloudError> conuser(std::string_view) { return std::unexpected(CloudError::noReply); }
std::expected<CloudReply, CloudError> concreate() { return std::unexpected(CloudError::noReply); }

}  // namespace quarno
