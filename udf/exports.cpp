// The two symbols the kernel looks for in udf.so: the interface version and
// the table of operations.
#include "udf/udf.h"

#define UDF_EXPORT __attribute__((visibility("default")))

extern "C" {

UDF_EXPORT int32_t api_version = kern::kApiVersion;

UDF_EXPORT kern::FsEntry fs_entry = UDF_OPERATIONS;

}
