/*
 * Chooses the text that identifies a client. A peer that is not loopback, or not an address, is
 * returned unchanged without a look at the headers, since a direct client could write anything
 * there. For a loopback peer the forwarding fields are tried in turn, and the first that parses
 * wins.
 */
#include "http/client_address.hpp"

#include <optional>

#include <boost/asio/ip/address.hpp>

namespace cratelens::http {

namespace {

namespace asio = boost::asio;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The address in its plain text form, IPv4-mapped IPv6 as IPv4; nullopt when
// the text is no address.
std::optional<asio::ip::address> parsed(std::string_view text) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(trimmed(text)), ec);
    if (ec) return std::nullopt;
    // Without this a loopback peer in mapped form would fail the loopback test, and one client
    // could appear under two spellings.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr;
}

// The last value of a field that may be repeated.
std::optional<std::string_view> lastField(const RequestReader::Message& message, std::string_view name) {
    std::optional<std::string_view> last;
    for (const auto& field : message)
        if (boost::beast::iequals(field.name_string(), name)) last = std::string_view(field.value().data(), field.value().size());
    return last;
}

}  // namespace

std::string clientAddress(std::string_view peer, const RequestReader::Message& message) {
    auto peerAddr = parsed(peer);
    if (!peerAddr || !peerAddr->is_loopback()) return std::string(peer);
    if (auto forwarded = lastField(message, "X-Forwarded-For")) {
        auto comma = forwarded->rfind(',');
        // For "a, b" this takes " b"; parsed() trims the blank.
        auto hop = comma == std::string_view::npos ? *forwarded : forwarded->substr(comma + 1);
        // A last hop that is no address falls through to X-Real-IP.
        if (auto addr = parsed(hop)) return addr->to_string();
    }
    if (auto real = lastField(message, "X-Real-IP")) {
        if (auto addr = parsed(*real)) return addr->to_string();
    }
    return std::string(peer);
}

}  // namespace cratelens::http
