#pragma once
// The NSKeyedArchiver subset that instruments messages use: NSString, NSNumber, NSData, NSArray,
// NSDictionary, NSNull, and NSError on the way in. Values travel as XpcValue (the same variant as XPC).
#include <cstdint>
#include <vector>

#include "ios/rsd/xpc.h"

namespace zelvor::ios {

// Binary property list in keyed-archive form. Integers are NSNumber integers, doubles NSNumber reals,
// null the "$null" reference.
std::vector<std::uint8_t> ns_archive(const XpcValue& value);
// Decodes a keyed archive. Unknown classes come back as a dictionary of their decoded members with
// "$classname" added; NSError as {"NSDomain", "NSCode", "NSUserInfo", "$classname":"NSError"}.
XpcValue ns_unarchive(const std::uint8_t* data, std::size_t size);
inline XpcValue ns_unarchive(const std::vector<std::uint8_t>& b) { return ns_unarchive(b.data(), b.size()); }

}  // namespace zelvor::ios
