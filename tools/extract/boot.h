// `isofs extract --boot DIR`: the El Torito boot catalog and boot images of
// a disc written out as files, named as osirrox -extract_boot_images names
// them (eltorito_catalog.img, eltorito_img<N>_<bios|uefi|ppc|mac|NN>.img)
// and holding the same bytes.
#pragma once

#include <string>

namespace isofs::extract {

// Writes the files into `dir` (made if missing, its parent must exist).
// Nothing that stands there is replaced. Returns the exit status, every
// failure reported.
int ExtractBootImages(const std::string& image, const std::string& dir);

}  // namespace isofs::extract
