// The System Use area of a directory record: the Rock Ridge scan and the
// CD-XA Mode 2 Form 2 test, run by InitNode.
#pragma once

#include "iso/iso.h"

// Scans the area of the record (length L, identifier length F, both already
// checked to lie inside the caller's buffer) into `node`, then applies the
// CD-XA test where the scan ended. *pxSeen tells whether a PX entry set the
// attributes. Returns 0, kBadValue for a relocated directory (RE), or
// kNoMemory, in which case the node's strings stay valid and its own.
// With `volume` mounted with rrcontinue, CE entries are followed (bounded:
// see susp.cpp), and a device error on the way is returned as its status;
// an area the device ends before (within the volume) is kIoError.
// With `listing`, PX, SL, TF and ZF are stepped over unread (InitListedNode).
status_t DecodeSystemUse(const IsoVolume* volume, IsoNode* node, const uint8_t* record,
                         uint32_t L, uint32_t F, bool listing, bool* pxSeen);

// With the xarr option, at mount: looks for the SUSP indicator at the start
// of the root's "." System Use area or right after a leading CD-XA record,
// and sets the volume's skip from it. Returns a device error as its status.
status_t FindRockRidgeSkip(IsoVolume* volume);
