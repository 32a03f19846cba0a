#pragma once
// Public face of wifi/: finding a paired iPhone on the local network.
// - pairing.h: the RemotePairing records that can recognise a phone (`records`), Bonjour browsing of the
//   pairing service matched to them (`browse`), the addresses to try (`hosts`) and those of the Wi-Fi sync
//   service (`mobdev2_hosts`).
// - address_cache.h: the address that last worked per phone (`remembered`, `remember`, `forget`).
// - network_scan.h: candidates in the PC's private networks (`lan_addresses`) and the port probe
//   (`open_hosts`).
// - attempt.h: trying addresses a few at a time, first one wins.
// - old_search.h: the whole search for iPhones on iOS 16 and older (`find`).
// - surroundings.h: what the search sees of the PC (adapters, Bonjour transport), replaceable for tests.
#include "wifi/address_cache.h"
#include "wifi/attempt.h"
#include "wifi/network_scan.h"
#include "wifi/old_search.h"
#include "wifi/pairing.h"
#include "wifi/surroundings.h"
