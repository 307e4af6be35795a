// Build-time generator of the PC/SC driver's model files, from the library's
// one table of HID models:
//
//   make_bundle_files INFO_PLIST MODELS_HEADER EXECUTABLE
//
// INFO_PLIST is the bundle description that pcscd's USB hotplug reads (one
// vendor/product pair a model, models that share their IDs folded into one
// pair whose friendly name lists them all); MODELS_HEADER is the table the
// driver maps a USB device's IDs with ({key, vendor, product} in table order);
// EXECUTABLE is the driver's file name inside the bundle.
#include <cstdio>
#include <string>
#include <vector>

#include "transports/hid/hid_reader.h"

namespace {

struct Pair {
  unsigned vendor;
  unsigned product;
  std::string name;
};

bool WriteFile(const char* path, const std::string& text) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_bundle_files INFO_PLIST MODELS_HEADER EXECUTABLE\n");
    return 2;
  }
  std::size_t count = 0;
  const zelvar::HidModel* models = zelvar::HidModels(&count);

  std::vector<Pair> pairs;
  std::string header =
      "// Generated at build time from the library's HID model table: do not edit.\n"
      "// {type key, USB vendor ID, USB product ID}, in the table's order.\n";
  for (std::size_t i = 0; i < count; ++i) {
    const zelvar::HidModel& model = models[i];
    header += "{\"" + std::string(model.typeKey) + "\", " + Hex4(model.vendorId) + ", " +
              Hex4(model.productId) + "},\n";
    bool folded = false;
    for (Pair& pair : pairs) {
      if (pair.vendor == model.vendorId && pair.product == model.productId) {
        pair.name += std::string(" / ") + model.typeKey;
        folded = true;
      }
    }
    if (!folded) pairs.push_back({model.vendorId, model.productId, model.typeKey});
  }

  std::string vendors, products, names;
  for (const Pair& pair : pairs) {
    vendors += "\t\t<string>" + Hex4(pair.vendor) + "</string>\n";
    products += "\t\t<string>" + Hex4(pair.product) + "</string>\n";
    names += "\t\t<string>ZelvarReader " + pair.name + "</string>\n";
  }
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>English</string>\n"
      "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
      "\t<key>CFBundlePackageType</key>\n\t<string>BNDL</string>\n"
      "\t<key>CFBundleSignature</key>\n\t<string>?\?\?\?</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<string>" ZELVAR_VERSION "</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>" + std::string(argv[3]) + "</string>\n"
      "\t<key>ifdCapabilities</key>\n\t<string>0x00000000</string>\n"
      "\t<key>ifdProtocolSupport</key>\n\t<string>0x00000001</string>\n"
      "\t<key>ifdVersionNumber</key>\n\t<string>0x00000001</string>\n"
      "\t<key>ifdManufacturerString</key>\n\t<string>ZelvarReader</string>\n"
      "\t<key>ifdProductString</key>\n\t<string>ZelvarReader PC/SC driver</string>\n"
      "\t<key>ifdVendorID</key>\n\t<array>\n" + vendors + "\t</array>\n"
      "\t<key>ifdProductID</key>\n\t<array>\n" + products + "\t</array>\n"
      "\t<key>ifdFriendlyName</key>\n\t<array>\n" + names + "\t</array>\n"
      "</dict>\n</plist>\n";
  if (!WriteFile(argv[1], plist) || !WriteFile(argv[2], header)) {
    std::fprintf(stderr, "make_bundle_files: cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
