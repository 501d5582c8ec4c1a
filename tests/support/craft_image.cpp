// craft_image: the tests' image builder as a command, for the tests that
// are scripts (craft_iso.py beside it speaks to it). It reads a tree as
// JSON on standard input and writes the image that LayOutTree makes of it.
//
//   craft_image [--raw] OUTPUT < tree.json
//
// Byte strings (identifiers, names, link targets, file data, raw System Use
// bytes) are hex, since names on a crafted disc need not be text:
//
//   {"volume_id": "CRAFTED", "mtime": 1262304000,
//    "dirs": [{"parent": 0, "mtime": 0, "self_su": [SU...], "parent_su": [SU...],
//              "records": [RECORD...]}],
//    "files": [{"data": "hex", "form2": false}]}
//   RECORD: {"identifier": "hex", "flags": 2, "dir": 1 | "file": 0 | "block": 0,
//            "size": 0 (optional), "mtime": 0, "su": [SU...]}
//   SU: {"bytes": "hex"} | {"nm": "hex", "flags": 0} | {"px": [mode, nlink, uid, gid]}
//     | {"sl": "hex"} | {"cl": DIR, "plus": 0} | {"re": true} | {"sp": true}
//     | {"xa": FORM2}
//
// Exit status 0 with the image written, 1 with a reason on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tests/support/image_tree.h"

namespace {

using nlohmann::json;
using image::Bytes;

std::string Unhex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex string");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes UnhexBytes(const json& value) {
    const std::string s = Unhex(value.get<std::string>());
    return Bytes(s.begin(), s.end());
}

image::TreeSu Su(const json& part) {
    image::TreeSu su;
    if (part.contains("bytes")) {
        su.bytes = UnhexBytes(part["bytes"]);
    } else if (part.contains("nm")) {
        su.bytes = image::NM(part.value("flags", 0), Unhex(part["nm"].get<std::string>()));
    } else if (part.contains("px")) {
        const json& px = part["px"];
        su.bytes = image::PX(px.at(0), px.at(1), px.at(2), px.at(3));
    } else if (part.contains("sl")) {
        su.bytes = image::SlFromPath(Unhex(part["sl"].get<std::string>()));
    } else if (part.contains("cl")) {
        su.clDir = part["cl"].get<size_t>();
        su.clPlus = part.value("plus", 0u);
    } else if (part.contains("re")) {
        su.bytes = image::RE();
    } else if (part.contains("sp")) {
        su.bytes = image::SP();
    } else if (part.contains("xa")) {
        namespace xa = image::xa;
        su.bytes = image::XA((part["xa"].get<bool>() ? xa::kForm2 : xa::kForm1) | xa::kReadAll, 0);
    } else {
        throw std::invalid_argument("unknown System Use part " + part.dump());
    }
    return su;
}

std::vector<image::TreeSu> SuList(const json& parts) {
    std::vector<image::TreeSu> out;
    for (const json& part : parts) out.push_back(Su(part));
    return out;
}

image::Tree ReadTree(const json& in) {
    image::Tree tree;
    tree.volumeId = in.value("volume_id", tree.volumeId);
    tree.mtime = in.value("mtime", int64_t{0});
    for (const json& d : in.at("dirs")) {
        image::TreeDir dir;
        dir.parent = d.value("parent", size_t{0});
        dir.mtime = d.value("mtime", int64_t{0});
        dir.selfSu = SuList(d.value("self_su", json::array()));
        dir.parentSu = SuList(d.value("parent_su", json::array()));
        for (const json& r : d.value("records", json::array())) {
            image::TreeRecord rec;
            rec.identifier = Unhex(r.at("identifier").get<std::string>());
            rec.flags = r.value("flags", uint8_t{0});
            if (r.contains("dir")) rec.dir = r["dir"].get<size_t>();
            if (r.contains("file")) rec.file = r["file"].get<size_t>();
            rec.block = r.value("block", 0u);
            if (r.contains("size")) rec.size = r["size"].get<uint32_t>();
            rec.mtime = r.value("mtime", int64_t{0});
            rec.su = SuList(r.value("su", json::array()));
            dir.records.push_back(std::move(rec));
        }
        tree.dirs.push_back(std::move(dir));
    }
    for (const json& f : in.value("files", json::array()))
        tree.files.push_back({UnhexBytes(f.at("data")), f.value("form2", false)});
    return tree;
}

}  // namespace

int main(int argc, char** argv) {
    bool raw = false;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw")
            raw = true;
        else
            output = arg;
    }
    if (output.empty()) {
        std::fprintf(stderr, "usage: craft_image [--raw] OUTPUT < tree.json\n");
        return 1;
    }
    Bytes bytes;
    std::string error;
    try {
        if (!image::LayOutTree(ReadTree(json::parse(std::cin)), raw, &bytes, &error)) {
            std::fprintf(stderr, "craft_image: %s\n", error.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "craft_image: %s\n", e.what());
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "craft_image: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
