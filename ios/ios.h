#pragma once
// Public face of ios/: streams, property lists, usbmuxd, lockdown (with pairing and pair records), Wi-Fi
// (RemotePairing) pair records, Bonjour discovery, the developer disk image and the developer services.
// Everything is synchronous with deadlines (see ios/io/io.h); the worker runs it off its event loop.
#include "ios/ddi/ddi.h"
#include "ios/ddi/personalized.h"
#include "ios/ddi/tss.h"
#include "ios/discovery/discovery.h"
#include "ios/io/io.h"
#include "ios/lockdown/certificates.h"
#include "ios/lockdown/lockdown.h"
#include "ios/lockdown/pair_record.h"
#include "ios/plist/plist.h"
#include "ios/rpair/remote_record.h"
#include "ios/services/services.h"
#include "ios/usbmux/usbmux.h"
