#include "flashchips.h"

#include <algorithm>

namespace quorbel::flash {

namespace {

constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMHz = 1'000'000;

// Every part here takes 3-byte addresses, programs 256-byte pages and erases
// 64 KiB with 0xD8 (the engine's sector). Timings are the datasheets' typical
// and maximum values: the emulated board keeps a chip busy for the typical
// time, hosts size their waits by the maxima. Left out on purpose: M25P128
// (0xD8 erases 256 KiB there), N25Q016A (1.8 V only), the 128 Mbit S25FL
// parts (S25FL128S/127S share one id across page-buffer and sector options
// that the id cannot tell apart).

constexpr std::uint8_t capacityByte(std::uint32_t sizeBytes) {
    std::uint8_t capacity = 0;
    while ((1U << capacity) < sizeBytes) ++capacity;
    return capacity;
}

// What the parts of one family share.
struct Family {
    std::uint8_t manufacturer;
    std::uint8_t memoryType;
    bool hasChipErase60;
    std::span<const BlockErase> otherErases;
    std::uint8_t statusWritableBits;
    std::uint8_t blockProtectBits;
    std::uint8_t topBottomBit;
    std::uint8_t sectorProtectBit;
    // BP = 1 protects 1/64 of the array, never less than 64 KiB (else a
    // fixed 64 KiB block).
    bool protectsASixtyFourth;
    QuadEnable quadEnable;
    ReadLimits readLimits;
    bool hasElectronicSignature;  // every vendor here numbers it capacity - 1
    bool hasManufacturerDeviceId;
    bool hasSfdp;
};

// One part: its family, its size, and its datasheet's times.
constexpr FlashChip part(const Family& family, std::string_view key, std::string_view name, std::uint32_t size,
                         FlashTimings typical, FlashTimings maximum) {
    const std::uint8_t capacity = capacityByte(size);
    return FlashChip{
        .key = key,
        .name = name,
        .jedecId = {family.manufacturer, family.memoryType, capacity},
        .sizeBytes = size,
        .sectorBytes = 64 * kKiB,
        .pageBytes = 256,
        .typical = typical,
        .maximum = maximum,
        .hasChipErase60 = family.hasChipErase60,
        .otherErases = family.otherErases,
        .statusWritableBits = family.statusWritableBits,
        .blockProtectBits = family.blockProtectBits,
        .topBottomBit = family.topBottomBit,
        .sectorProtectBit = family.sectorProtectBit,
        .protectUnitBytes = family.protectsASixtyFourth ? std::max<std::uint32_t>(64 * kKiB, size / 64) : 64 * kKiB,
        .quadEnable = family.quadEnable,
        .readLimits = family.readLimits,
        .electronicSignature = family.hasElectronicSignature ? std::optional<std::uint8_t>(capacity - 1) : std::nullopt,
        .hasManufacturerDeviceId = family.hasManufacturerDeviceId,
        .hasSfdp = family.hasSfdp,
    };
}

// The times of a family whose parts differ only in their chip erase.
constexpr FlashTimings withChipErase(FlashTimings times, std::uint64_t chipEraseNs) {
    times.bulkEraseNs = chipEraseNs;
    return times;
}

// Where the quad-enable bit lives, family by family (see each family's
// comment for its datasheet). Of the read limits and quad-enable details in
// those comments, only the M25P's 75 MHz could be checked against a copy of
// its datasheet when they were entered; the others are marked "unchecked"
// and want a look at the datasheets' AC tables.
constexpr QuadEnable kNoQuadRead{
    .where = QuadEnableRegister::NoQuadRead, .bit = 0, .writeStatus2Alone = false, .name = ""};
constexpr QuadEnable kQuadAlwaysOn{
    .where = QuadEnableRegister::NotNeeded, .bit = 0, .writeStatus2Alone = false, .name = ""};
constexpr QuadEnable kQeStatusBit6{.where = QuadEnableRegister::Status,
                                   .bit = 0x40,
                                   .writeStatus2Alone = false,
                                   .name = "QE, bit 6 of the status register"};
constexpr QuadEnable kQeStatus2Bit1{.where = QuadEnableRegister::Status2,
                                    .bit = 0x02,
                                    .writeStatus2Alone = true,
                                    .name = "QE, bit 1 of status register 2"};
constexpr QuadEnable kQeStatus2Bit1No31{.where = QuadEnableRegister::Status2,
                                        .bit = 0x02,
                                        .writeStatus2Alone = false,
                                        .name = "QE, bit 1 of status register 2"};

// The families and the table below are rows, each laid out to be read
// beside its datasheet; clang-format would put every field on a line.
// clang-format off
// ---- Micron (formerly ST, then Numonyx) M25P ---------------------------
// Datasheets M25P16, M25P32, M25P64 ("Serial Flash Embedded Memory"), table
// "AC Characteristics" (tW, tPP, tSE, tBE), "Status Register Format" and
// "Protected Area Sizes". Status register SRWD and BP2..BP0, no top/bottom
// bit; 0xC7 is the only bulk erase, nothing smaller than 0xD8; 0xAB answers
// the electronic signature ("Read Electronic Signature (RES)"); no 0x90, no
// SFDP. "Protected Area Sizes": BP = 1 protects 1/32 of the M25P16 (its top
// sector), 1/64 of the M25P32 and M25P64, each step doubling it, BP = 111 all.
// Reads, table "AC Characteristics": fR 33 MHz for READ (unchecked), fC 75 MHz
// for FAST_READ and every other command; the command set has no dual or quad
// read, so no quad-enable bit either. (The early 50 MHz revisions of ST's
// M25P16 and M25P64 under the same ids give fR 20 MHz and fC 50 MHz.)
constexpr ReadLimits kM25pReads{.readHz = 33 * kMHz, .fastReadHz = 75 * kMHz, .dualOutputHz = 0, .quadOutputHz = 0,
                                .dualIoHz = 0, .quadIoHz = 0};
constexpr Family kM25p{.manufacturer = 0x20, .memoryType = 0x20, .hasChipErase60 = false, .otherErases = {},
                       .statusWritableBits = 0x9C, .blockProtectBits = 0x1C, .topBottomBit = 0,
                       .sectorProtectBit = 0, .protectsASixtyFourth = true, .quadEnable = kNoQuadRead,
                       .readLimits = kM25pReads, .hasElectronicSignature = true, .hasManufacturerDeviceId = false,
                       .hasSfdp = false};

// ---- Micron N25Q, 3 V -------------------------------------------------
// Datasheets N25Q032A, N25Q064A, N25Q128A (3 V, 0xBA memory type), the
// table of program and erase times: tW, tPP, 4 KiB subsector erase 0x20,
// sector erase, bulk erase (0xC7 only). Status register SRWD, BP3 (bit 6),
// TB, BP2..BP0; tables "Protected area sizes (TB bit = 0)" and "(TB bit =
// 1)": BP = 1 protects one 64 KiB sector, each step doubling it up to the
// whole array. 0xAB only releases deep power-down (no signature), no 0x90;
// SFDP present. Reads (unchecked), table "AC Characteristics and Operating
// Conditions": fR 54 MHz for READ, fC 108 MHz for every other command; the dual
// and quad output and I/O reads of the extended SPI protocol reach 108 MHz with
// their default dummy clocks ("Supported Clock Frequencies"). The N25Q has no
// quad-enable bit: DQ2 and DQ3 carry data during quad commands as it leaves the
// factory. Its nonvolatile configuration register (read 0xB5) can still spoil a
// boot: bit 3 (quad I/O protocol) or bit 2 (dual) at 0 makes the part expect
// every command on several lines, and bits 15:12 change the dummy clocks of the
// fast reads.
constexpr ReadLimits kN25qReads{.readHz = 54 * kMHz, .fastReadHz = 108 * kMHz, .dualOutputHz = 108 * kMHz,
                                .quadOutputHz = 108 * kMHz, .dualIoHz = 108 * kMHz, .quadIoHz = 108 * kMHz};
constexpr BlockErase kN25qErases[] = {{.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 250 * kMs, .maximumNs = 800 * kMs}};
constexpr Family kN25q{.manufacturer = 0x20, .memoryType = 0xBA, .hasChipErase60 = false, .otherErases = kN25qErases,
                       .statusWritableBits = 0xFC, .blockProtectBits = 0x5C, .topBottomBit = 0x20,
                       .sectorProtectBit = 0, .protectsASixtyFourth = false, .quadEnable = kQuadAlwaysOn,
                       .readLimits = kN25qReads, .hasElectronicSignature = false, .hasManufacturerDeviceId = false,
                       .hasSfdp = true};
constexpr FlashTimings kN25qTypical{.pageProgramNs = 500 * kUs, .sectorEraseNs = 700 * kMs, .bulkEraseNs = 0,
                                    .statusWriteNs = 1300 * kUs};
constexpr FlashTimings kN25qMaximum{.pageProgramNs = 5 * kMs, .sectorEraseNs = 3 * kS, .bulkEraseNs = 0,
                                    .statusWriteNs = 8 * kMs};

// ---- Winbond W25Q..JV ----------------------------------------------------
// Datasheets W25Q16JV, W25Q32JV, W25Q64JV, W25Q128JV, section "AC Electrical
// Characteristics": tW, tPP, tSE (4 KiB, 0x20), tBE1 (32 KiB, 0x52), tBE2
// (64 KiB, 0xD8), tCE (0x60 and 0xC7); only tCE differs between sizes.
// Status register 1: SRP, SEC, TB, BP2..BP0 ("Status Register Memory
// Protection (CMP = 0)" table): BP = 1 protects 1/64 of the array, never
// less than one 64 KiB block; with SEC = 1, 4 KiB instead, up to 32 KiB;
// BP = 111 the whole array. 0xAB and 0x90 answer the device id
// ("Instruction Set Table 1"); SFDP present. Reads (unchecked), "AC Electrical
// Characteristics": fR 50 MHz for Read Data (03h), FR 133 MHz for every other
// instruction, the dual and quad output and I/O reads included. The quad-enable
// bit QE is bit 1 of status register 2 (S9), read by 35h and written by 31h, or
// by 01h followed by a second byte ("Write Status Register-1 (01h), Status
// Register-2 (31h)": 01h with one byte leaves status register 2 as it is). The
// "IQ" and "JQ" parts (these ids) leave the factory with QE set (unchecked);
// set, /WP and /HOLD are IO2 and IO3.
constexpr ReadLimits kW25qReads{.readHz = 50 * kMHz, .fastReadHz = 133 * kMHz, .dualOutputHz = 133 * kMHz,
                                .quadOutputHz = 133 * kMHz, .dualIoHz = 133 * kMHz, .quadIoHz = 133 * kMHz};
constexpr BlockErase kW25qErases[] = {
    {.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 45 * kMs, .maximumNs = 400 * kMs},
    {.opcode = 0x52, .bytes = 32 * kKiB, .typicalNs = 120 * kMs, .maximumNs = 1600 * kMs},
};
constexpr Family kW25q{.manufacturer = 0xEF, .memoryType = 0x40, .hasChipErase60 = true, .otherErases = kW25qErases,
                       .statusWritableBits = 0xFC, .blockProtectBits = 0x1C, .topBottomBit = 0x20,
                       .sectorProtectBit = 0x40, .protectsASixtyFourth = true, .quadEnable = kQeStatus2Bit1,
                       .readLimits = kW25qReads, .hasElectronicSignature = true, .hasManufacturerDeviceId = true,
                       .hasSfdp = true};
constexpr FlashTimings kW25qTypical{.pageProgramNs = 400 * kUs, .sectorEraseNs = 150 * kMs, .bulkEraseNs = 0,
                                    .statusWriteNs = 10 * kMs};
constexpr FlashTimings kW25qMaximum{.pageProgramNs = 3 * kMs, .sectorEraseNs = 2000 * kMs, .bulkEraseNs = 0,
                                    .statusWriteNs = 15 * kMs};

// ---- Macronix MX25L --------------------------------------------------------
// Datasheets MX25L1606E (P/N PM1548), MX25L3233F, MX25L6433F, MX25L12835F,
// table "Erase and Programming Performance" (tW, tPP, tSE, tBE32, tBE, tCE)
// and "Protected Area Sizes". Status register SRWD, (QE on the F parts),
// BP3..BP0; the top/bottom choice lives in the one-time configuration
// register, so protection always counts from the top, BP = 1 one 64 KiB
// block, each step doubling it up to the whole array. With QE set, WP# is
// SIO2 and no longer protects the status register. 0x60 and 0xC7 both
// erase the chip; 0xAB (RES) and 0x90 (REMS)
// answer the electronic id; SFDP present. On the MX25L1606E 0x52 erases a
// whole 64 KiB block, as 0xD8 does, and bit 6 is reserved. Reads (unchecked),
// table "AC Characteristics": fRSCLK 50 MHz for READ and fSCLK 133 MHz for the
// other commands on the F parts, whose DREAD (0x3B), QREAD (0x6B), 2READ (0xBB)
// and 4READ (0xEB) run at 133 MHz with their default dummy cycles; the
// MX25L1606E ("16M-BIT [x 1/x 2]") reads at 33 MHz (fRSCLK), fast reads at 86
// MHz (fSCLK) and has DREAD alone, at 80 MHz (fTSCLK), no quad read and so no
// QE bit. On the F parts QE is status register bit 6.
constexpr ReadLimits kMx25l1606eReads{.readHz = 33 * kMHz, .fastReadHz = 86 * kMHz, .dualOutputHz = 80 * kMHz,
                                      .quadOutputHz = 0, .dualIoHz = 0, .quadIoHz = 0};
constexpr ReadLimits kMx25lFReads{.readHz = 50 * kMHz, .fastReadHz = 133 * kMHz, .dualOutputHz = 133 * kMHz,
                                  .quadOutputHz = 133 * kMHz, .dualIoHz = 133 * kMHz, .quadIoHz = 133 * kMHz};
constexpr BlockErase kMx25l1606eErases[] = {
    {.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 40 * kMs, .maximumNs = 200 * kMs},
    {.opcode = 0x52, .bytes = 64 * kKiB, .typicalNs = 400 * kMs, .maximumNs = 2 * kS},
};
constexpr BlockErase kMx25lFErases[] = {
    {.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 25 * kMs, .maximumNs = 200 * kMs},
    {.opcode = 0x52, .bytes = 32 * kKiB, .typicalNs = 150 * kMs, .maximumNs = 600 * kMs},
};
constexpr Family kMx25lE{.manufacturer = 0xC2, .memoryType = 0x20, .hasChipErase60 = true,
                         .otherErases = kMx25l1606eErases, .statusWritableBits = 0xBC, .blockProtectBits = 0x3C,
                         .topBottomBit = 0, .sectorProtectBit = 0, .protectsASixtyFourth = false,
                         .quadEnable = kNoQuadRead, .readLimits = kMx25l1606eReads, .hasElectronicSignature = true,
                         .hasManufacturerDeviceId = true, .hasSfdp = true};
constexpr Family kMx25lF{.manufacturer = 0xC2, .memoryType = 0x20, .hasChipErase60 = true,
                         .otherErases = kMx25lFErases, .statusWritableBits = 0xFC, .blockProtectBits = 0x3C,
                         .topBottomBit = 0, .sectorProtectBit = 0, .protectsASixtyFourth = false,
                         .quadEnable = kQeStatusBit6, .readLimits = kMx25lFReads, .hasElectronicSignature = true,
                         .hasManufacturerDeviceId = true, .hasSfdp = true};
constexpr FlashTimings kMx25lFTypical{.pageProgramNs = 250 * kUs, .sectorEraseNs = 250 * kMs, .bulkEraseNs = 0,
                                      .statusWriteNs = 10 * kMs};
constexpr FlashTimings kMx25lFMaximum{.pageProgramNs = 1200 * kUs, .sectorEraseNs = 1 * kS, .bulkEraseNs = 0,
                                      .statusWriteNs = 40 * kMs};

// ---- Spansion / Cypress S25FL1-K ----------------------------------------
// Datasheet S25FL116K/S25FL132K/S25FL164K (Cypress document 002-00497),
// table "AC Electrical Characteristics": tW, tPP, tSE (4 KiB, 0x20), tBE
// (64 KiB), tCE (0x60 and 0xC7). Status register 1 as on the W25Q parts
// (SRP0, SEC, TB, BP2..BP0; "Block Protection" tables: BP = 1 protects 1/64
// of the array, never less than 64 KiB, or with SEC = 1 a 4 KiB sector, up
// to 32 KiB), the quad-enable bit in status register 2; 0xAB and 0x90 answer
// the device id; SFDP present. Reads (unchecked), "AC Electrical
// Characteristics": fR 50 MHz for Read (03h), FR 108 MHz for every other
// command, the dual and quad output and I/O reads included. QE is bit 1 of
// status register 2, read by 35h and written by the Write Registers command 01h
// with a second byte; the part has no 31h.
constexpr ReadLimits kS25fl1kReads{.readHz = 50 * kMHz, .fastReadHz = 108 * kMHz, .dualOutputHz = 108 * kMHz,
                                   .quadOutputHz = 108 * kMHz, .dualIoHz = 108 * kMHz, .quadIoHz = 108 * kMHz};
constexpr BlockErase kS25fl1kErases[] = {{.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 50 * kMs, .maximumNs = 450 * kMs}};
constexpr Family kS25fl1k{.manufacturer = 0x01, .memoryType = 0x40, .hasChipErase60 = true,
                          .otherErases = kS25fl1kErases, .statusWritableBits = 0xFC, .blockProtectBits = 0x1C,
                          .topBottomBit = 0x20, .sectorProtectBit = 0x40, .protectsASixtyFourth = true,
                          .quadEnable = kQeStatus2Bit1No31, .readLimits = kS25fl1kReads,
                          .hasElectronicSignature = true, .hasManufacturerDeviceId = true, .hasSfdp = true};
constexpr FlashTimings kS25fl1kTypical{.pageProgramNs = 700 * kUs, .sectorEraseNs = 500 * kMs, .bulkEraseNs = 0,
                                       .statusWriteNs = 50 * kMs};
constexpr FlashTimings kS25fl1kMaximum{.pageProgramNs = 3 * kMs, .sectorEraseNs = 2 * kS, .bulkEraseNs = 0,
                                       .statusWriteNs = 200 * kMs};

// ---- ISSI IS25LP ---------------------------------------------------------
// Datasheets IS25LP016D, IS25LP032D, IS25LP064A, IS25LP128F, table "AC
// Characteristics" (tW, tPP, tSE for 0x20 and 0xD7, tBE 32 KiB (0x52) and
// 64 KiB, tCE for 0x60 and 0xC7). Status register SRWD, QE, BP3..BP0; the
// top/bottom choice is a one-time function register bit, so protection
// counts from the top, BP = 1 one 64 KiB block, each step doubling it up to
// the whole array ("Block (64 KByte) assignment by Block Write Protect (BP)
// Bits" table); with QE set, WP# is IO2 and protects nothing. 0xAB (RDID)
// and 0x90 (RDMDID) answer the device id; SFDP present. Reads (unchecked),
// table "AC Characteristics": fC 50 MHz for the normal read (03h), fCT 133 MHz
// for the fast reads (0Bh, 3Bh, 6Bh, BBh, EBh) with their default dummy cycles.
// QE is status register bit 6.
constexpr ReadLimits kIs25lpReads{.readHz = 50 * kMHz, .fastReadHz = 133 * kMHz, .dualOutputHz = 133 * kMHz,
                                  .quadOutputHz = 133 * kMHz, .dualIoHz = 133 * kMHz, .quadIoHz = 133 * kMHz};
constexpr BlockErase kIs25lpErases[] = {
    {.opcode = 0x20, .bytes = 4 * kKiB, .typicalNs = 45 * kMs, .maximumNs = 300 * kMs},
    {.opcode = 0xD7, .bytes = 4 * kKiB, .typicalNs = 45 * kMs, .maximumNs = 300 * kMs},
    {.opcode = 0x52, .bytes = 32 * kKiB, .typicalNs = 130 * kMs, .maximumNs = 500 * kMs},
};
constexpr Family kIs25lp{.manufacturer = 0x9D, .memoryType = 0x60, .hasChipErase60 = true,
                         .otherErases = kIs25lpErases, .statusWritableBits = 0xFC, .blockProtectBits = 0x3C,
                         .topBottomBit = 0, .sectorProtectBit = 0, .protectsASixtyFourth = false,
                         .quadEnable = kQeStatusBit6, .readLimits = kIs25lpReads, .hasElectronicSignature = true,
                         .hasManufacturerDeviceId = true, .hasSfdp = true};
constexpr FlashTimings kIs25lpTypical{.pageProgramNs = 200 * kUs, .sectorEraseNs = 200 * kMs, .bulkEraseNs = 0,
                                      .statusWriteNs = 2 * kMs};
constexpr FlashTimings kIs25lpMaximum{.pageProgramNs = 800 * kUs, .sectorEraseNs = 1 * kS, .bulkEraseNs = 0,
                                      .statusWriteNs = 15 * kMs};

constexpr std::uint32_t kMbit16 = 2 * 1024 * kKiB;
constexpr std::uint32_t kMbit32 = 2 * kMbit16;
constexpr std::uint32_t kMbit64 = 4 * kMbit16;
constexpr std::uint32_t kMbit128 = 8 * kMbit16;

// A part of a family whose times differ only in the chip erase.
constexpr FlashChip part(const Family& family, std::string_view key, std::string_view name, std::uint32_t size,
                         const FlashTimings& typical, const FlashTimings& maximum, std::uint64_t chipEraseNs,
                         std::uint64_t chipEraseMaxNs) {
    return part(family, key, name, size, withChipErase(typical, chipEraseNs), withChipErase(maximum, chipEraseMaxNs));
}

constexpr std::array kChips{
    // M25P16: the part fitted on the board.
    part(kM25p, "m25p16", "M25P16", kMbit16,
         {.pageProgramNs = 640 * kUs, .sectorEraseNs = 600 * kMs, .bulkEraseNs = 13 * kS, .statusWriteNs = 1300 * kUs},
         {.pageProgramNs = 5 * kMs, .sectorEraseNs = 3 * kS, .bulkEraseNs = 40 * kS, .statusWriteNs = 15 * kMs}),
    part(kM25p, "m25p32", "M25P32", kMbit32,
         {.pageProgramNs = 640 * kUs, .sectorEraseNs = 600 * kMs, .bulkEraseNs = 23 * kS, .statusWriteNs = 1300 * kUs},
         {.pageProgramNs = 5 * kMs, .sectorEraseNs = 3 * kS, .bulkEraseNs = 50 * kS, .statusWriteNs = 15 * kMs}),
    part(kM25p, "m25p64", "M25P64", kMbit64,
         {.pageProgramNs = 1400 * kUs, .sectorEraseNs = 1 * kS, .bulkEraseNs = 68 * kS, .statusWriteNs = 1300 * kUs},
         {.pageProgramNs = 5 * kMs, .sectorEraseNs = 3 * kS, .bulkEraseNs = 160 * kS, .statusWriteNs = 15 * kMs}),
    part(kN25q, "n25q032", "N25Q032A", kMbit32, kN25qTypical, kN25qMaximum, 30 * kS, 60 * kS),
    part(kN25q, "n25q064", "N25Q064A", kMbit64, kN25qTypical, kN25qMaximum, 60 * kS, 120 * kS),
    part(kN25q, "n25q128", "N25Q128A", kMbit128, kN25qTypical, kN25qMaximum, 170 * kS, 250 * kS),
    part(kW25q, "w25q16", "W25Q16JV", kMbit16, kW25qTypical, kW25qMaximum, 5 * kS, 25 * kS),
    part(kW25q, "w25q32", "W25Q32JV", kMbit32, kW25qTypical, kW25qMaximum, 10 * kS, 50 * kS),
    part(kW25q, "w25q64", "W25Q64JV", kMbit64, kW25qTypical, kW25qMaximum, 20 * kS, 100 * kS),
    part(kW25q, "w25q128", "W25Q128JV", kMbit128, kW25qTypical, kW25qMaximum, 40 * kS, 200 * kS),
    part(kMx25lE, "mx25l16", "MX25L1606E", kMbit16,
         {.pageProgramNs = 600 * kUs, .sectorEraseNs = 400 * kMs, .bulkEraseNs = 14 * kS, .statusWriteNs = 5 * kMs},
         {.pageProgramNs = 3 * kMs, .sectorEraseNs = 2 * kS, .bulkEraseNs = 20 * kS, .statusWriteNs = 40 * kMs}),
    part(kMx25lF, "mx25l32", "MX25L3233F", kMbit32, kMx25lFTypical, kMx25lFMaximum, 15 * kS, 30 * kS),
    part(kMx25lF, "mx25l64", "MX25L6433F", kMbit64, kMx25lFTypical, kMx25lFMaximum, 30 * kS, 60 * kS),
    part(kMx25lF, "mx25l128", "MX25L12835F", kMbit128, kMx25lFTypical, kMx25lFMaximum, 60 * kS, 120 * kS),
    part(kS25fl1k, "s25fl116", "S25FL116K", kMbit16, kS25fl1kTypical, kS25fl1kMaximum, 7 * kS, 30 * kS),
    part(kS25fl1k, "s25fl132", "S25FL132K", kMbit32, kS25fl1kTypical, kS25fl1kMaximum, 14 * kS, 60 * kS),
    part(kS25fl1k, "s25fl164", "S25FL164K", kMbit64, kS25fl1kTypical, kS25fl1kMaximum, 28 * kS, 120 * kS),
    part(kIs25lp, "is25lp016", "IS25LP016D", kMbit16, kIs25lpTypical, kIs25lpMaximum, 6 * kS, 15 * kS),
    part(kIs25lp, "is25lp032", "IS25LP032D", kMbit32, kIs25lpTypical, kIs25lpMaximum, 12 * kS, 30 * kS),
    part(kIs25lp, "is25lp064", "IS25LP064A", kMbit64, kIs25lpTypical, kIs25lpMaximum, 25 * kS, 60 * kS),
    part(kIs25lp, "is25lp128", "IS25LP128F", kMbit128, kIs25lpTypical, kIs25lpMaximum, 45 * kS, 90 * kS),
};
// clang-format on

// A host's waits outlast every chip's datasheet maximum at least twice over:
// parts age, and the maxima are given for the worst temperature and voltage
// but not for a part at the end of its rated cycles.
constexpr std::uint64_t kLimitMargin = 2;
static_assert(std::ranges::all_of(kChips,
                                  [](const FlashChip& chip) {
                                      return chip.maximum.pageProgramNs * kLimitMargin <=
                                                 kBusyWaitLimits.pageProgramNs &&
                                             chip.maximum.sectorEraseNs * kLimitMargin <=
                                                 kBusyWaitLimits.sectorEraseNs &&
                                             chip.maximum.bulkEraseNs * kLimitMargin <= kBusyWaitLimits.bulkEraseNs &&
                                             chip.maximum.statusWriteNs * kLimitMargin <= kBusyWaitLimits.statusWriteNs;
                                  }),
              "a busy-wait limit does not cover a chip's maximum time with its margin");

}  // namespace

std::span<const FlashChip> flashChips() { return kChips; }

const FlashChip* findFlashChip(std::string_view key) {
    const auto it = std::ranges::find(kChips, key, &FlashChip::key);
    return it == kChips.end() ? nullptr : &*it;
}

const FlashChip* findFlashChipById(std::span<const std::uint8_t, 3> jedecId) {
    const auto it =
        std::ranges::find_if(kChips, [&](const FlashChip& chip) { return std::ranges::equal(chip.jedecId, jedecId); });
    return it == kChips.end() ? nullptr : &*it;
}

}  // namespace quorbel::flash
