// zelvar-udev-rule FILE: writes the udev rule that grants the HID readers'
// hidraw nodes to the user at the seat and the group plugdev, made from the
// library's one table of model IDs. The build writes it into its tree; a test
// checks that the rule shipped in packaging/linux/ is this very text.
//
// A node is granted when the HID device it hangs from (its own parent, whose
// HID_ID is bus:vendor:product) is on the USB bus (0003) with a reader's
// vendor and product and has a USB device among its ancestors; a parent
// further up (a hub, the USB device of a composite device) decides nothing
// else. Bluetooth, I2C and uhid devices of the same IDs, and boot keyboard
// and mouse interfaces, are never granted.
#include <cstdio>
#include <string>
#include <vector>

#include "transports/hid/hid_reader.h"

namespace {

const char* const kHead =
    "# Read and write access to the hidraw nodes of the USB HID readers and\n"
    "# tokens, for the user at the seat (uaccess) and the group plugdev.\n"
    "# Made from the library's table of model IDs by zelvar-udev-rule at build\n"
    "# time; a test checks that this file is what the table gives.\n"
    "#\n"
    "# Install as /etc/udev/rules.d/70-zelvar-hid.rules (it must sort before\n"
    "# 73-seat-late.rules for uaccess to apply), then reload the rules and plug\n"
    "# the device in again:\n"
    "#   udevadm control --reload && udevadm trigger --subsystem-match=hidraw\n"
    "#\n"
    "# Who gets access: the user at a local seat (uaccess, given by logind to\n"
    "# whoever is logged in at that seat) and the members of the group plugdev.\n"
    "# Where no group plugdev exists udev ignores the GROUP and the node stays\n"
    "# root's group; on a headless server (no seat) only root and plugdev's\n"
    "# members reach the readers, so create the group there\n"
    "# (groupadd --system plugdev) and add the users to it.\n"
    "#\n"
    "# A node is granted when the HID device it belongs to (the node's own\n"
    "# parent, whose HID_ID is bus:vendor:product) is one of the readers below\n"
    "# on the USB bus (bus 0003, a USB device above it). The same IDs on\n"
    "# Bluetooth, I2C or a uhid device made by a program get nothing.\n"
    "# Devices further up (a hub, the USB device of a composite device) decide\n"
    "# nothing else, so another device behind a hub of the same vendor, and the\n"
    "# vendor's other products, get no access. An interface that is a boot\n"
    "# keyboard or boot mouse gets none either; a keyboard, keypad, mouse or\n"
    "# pointer without the boot protocol can only be told by its report\n"
    "# descriptor, which udev does not read (the library refuses to open such a\n"
    "# collection, as Windows does).\n"
    "ACTION==\"remove\", GOTO=\"zelvar_hid_end\"\n"
    "SUBSYSTEM!=\"hidraw\", GOTO=\"zelvar_hid_end\"\n"
    "SUBSYSTEMS==\"usb\", ATTRS{bInterfaceClass}==\"03\", ATTRS{bInterfaceSubClass}==\"01\", "
    "ATTRS{bInterfaceProtocol}==\"01|02\", GOTO=\"zelvar_hid_end\"\n"
    "IMPORT{parent}=\"HID_ID\"\n";

const char* const kTail = "LABEL=\"zelvar_hid_end\"\n";

struct Product {
  unsigned vendorId;
  unsigned productId;
  std::string typeKeys;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvar-udev-rule FILE\n");
    return 2;
  }
  // One line a product; the models that share one are named together.
  std::vector<Product> products;
  std::size_t count = 0;
  const zelvar::HidModel* models = zelvar::HidModels(&count);
  for (std::size_t i = 0; i < count; ++i) {
    bool known = false;
    for (Product& p : products) {
      if (p.vendorId == models[i].vendorId && p.productId == models[i].productId) {
        p.typeKeys += std::string(", ") + models[i].typeKey;
        known = true;
      }
    }
    if (!known) products.push_back({models[i].vendorId, models[i].productId, models[i].typeKey});
  }

  std::string rule = kHead;
  for (const Product& p : products) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "# %s\nENV{HID_ID}==\"0003:%08X:%08X\", SUBSYSTEMS==\"usb\", MODE=\"0660\", "
                  "GROUP=\"plugdev\", TAG+=\"uaccess\"\n",
                  p.typeKeys.c_str(), p.vendorId, p.productId);
    rule += line;
  }
  rule += kTail;

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(rule.data(), 1, rule.size(), out) == rule.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
