/* SPDX-License-Identifier: GPL-2.0 OR Apache-2.0 */
/*
 * The driver's wire: its request numbers (ioctl type 'k') and the byte
 * layout of the argument records it reads from and writes to the caller's
 * memory (little-endian, addresses as 64-bit integers). Both driver models
 * and their test benches take these from here; the daemon keeps its own
 * declarations, so that one wrong value here cannot hide in both sides.
 * Only #defines: included from C, C++ and the kernel alike.
 */
#ifndef TARVEX_WIRE_H
#define TARVEX_WIRE_H

/*
 * Requests. The type letter and number (the low 16 bits) name a request;
 * the direction and size bits above them must match too.
 */
#define TARVEX_REQ_ENABLE 0x40106B00u
#define TARVEX_REQ_DISABLE 0x00006B01u
#define TARVEX_REQ_MEM_MAP 0x40086B02u
#define TARVEX_REQ_MEM_UNMAP 0x00006B03u
#define TARVEX_REQ_CREATE 0x40206B04u
#define TARVEX_REQ_LOAD 0x40106B05u
#define TARVEX_REQ_START 0x40086B06u
#define TARVEX_REQ_DESTROY 0x40106B07u
#define TARVEX_REQ_READ_CPU_INFO 0x80086B08u
#define TARVEX_REQ_PCI_ADD 0x40106B09u
#define TARVEX_REQ_PCI_REMOVE 0x40086B0Au
#define TARVEX_REQ_GET_INFO 0x40086B11u
#define TARVEX_REQ_DEBUG 0x40046B12u
#define TARVEX_REQ_TYPE_NR_MASK 0xFFFFu

/* Sizes of the argument records. */
#define TARVEX_ID_INFO_SIZE 8
#define TARVEX_CREATE_INFO_SIZE 32
#define TARVEX_LOAD_INFO_SIZE 16
#define TARVEX_IMAGE_DESC_SIZE 32
#define TARVEX_DESTROY_INFO_SIZE 16
#define TARVEX_ENABLE_INFO_SIZE 16
#define TARVEX_RECORD_SIZE 576
#define TARVEX_REGION_ENTRY_SIZE 32

/* Fields of the domain record (DomainRecord). */
#define TARVEX_RECORD_ID 0
#define TARVEX_RECORD_NAME 8
#define TARVEX_RECORD_NAME_SIZE 32
#define TARVEX_RECORD_CPU_SET 40
#define TARVEX_CPU_SET_SIZE 512
#define TARVEX_RECORD_REGION_COUNT 552
#define TARVEX_RECORD_PCI_COUNT 556
#define TARVEX_RECORD_REGIONS 560
#define TARVEX_RECORD_PCI_DEVICES 568

#endif /* TARVEX_WIRE_H */
