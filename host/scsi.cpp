// The raw device command on a real drive: the module's ScsiPassThrough
// record translated into a Linux SG_IO request with the same command block,
// and SG_IO's outcome turned back into the record's SCSI and CAM status.
#include <scsi/sg.h>

#include <algorithm>
#include <climits>

#include "host/device.h"

namespace host {

int SendScsiCommand(int fd, kern::ScsiPassThrough* record, IoctlFunction ioctlFunction) {
    if (record->cdbLength == 0 || record->cdbLength > sizeof(record->cdb))
        return -EINVAL;
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = record->cdbLength;
    io.cmdp = record->cdb;
    io.dxfer_direction = record->bufferLength == 0           ? SG_DXFER_NONE
                         : (record->flags & kern::kScsiDataIn) ? SG_DXFER_FROM_DEV
                                                               : SG_DXFER_TO_DEV;
    io.dxferp = record->buffer;
    io.dxfer_len = record->bufferLength;
    io.sbp = static_cast<unsigned char*>(record->senseBuffer);
    io.mx_sb_len =
        record->senseBuffer ? static_cast<unsigned char>(std::min<uint32_t>(record->senseLength, 255)) : 0;
    // The record counts microseconds, SG_IO milliseconds; round up so that a
    // short timeout does not become "none".
    if (record->timeout > 0)
        io.timeout = static_cast<unsigned>(std::min<int64_t>((record->timeout + 999) / 1000, UINT_MAX));
    else
        io.timeout = 60000;

    if (ioctlFunction(fd, SG_IO, &io) < 0)
        return -errno;

    record->scsiStatus = io.status;
    // DRIVER_SENSE (0x08) only says that sense data came with a CHECK
    // CONDITION: the request itself completed, and the SCSI status tells.
    const unsigned driverError = io.driver_status & 0x07;
    if (io.host_status == 0 && driverError == 0)
        record->camStatus = kern::kCamRequestCompleted;
    else if (io.host_status == 3 /* DID_TIME_OUT */ || driverError == 6 /* DRIVER_TIMEOUT */)
        record->camStatus = kCamTimeout;
    else
        record->camStatus = kCamRequestError;
    return 0;
}

}  // namespace host
