#pragma once
// Public face of ios/: streams, property lists, usbmuxd, lockdown (with pairing and pair records), Bonjour
// discovery, the developer disk image and the developer services, and RemotePairing (Wi-Fi pairing over
// USB, its records, the Wi-Fi tunnel by address and record). Everything is synchronous with deadlines (see
// ios/io/io.h); the worker runs it off its event loop.
#include "ios/ddi/ddi.h"
#include "ios/ddi/personalized.h"
#include "ios/ddi/tss.h"
#include "ios/discovery/discovery.h"
#include "ios/io/io.h"
#include "ios/lockdown/certificates.h"
#include "ios/lockdown/lockdown.h"
#include "ios/lockdown/pair_record.h"
#include "ios/plist/plist.h"
#include "ios/rpair/lockdown_service.h"
#include "ios/rpair/remote_record.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/wifi_tunnel.h"
#include "ios/services/services.h"
#include "ios/usbmux/usbmux.h"
