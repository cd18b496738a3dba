// vellix.seekcore's object layouts and native method lists: the index array types that
// extend nodecore's Array.
//
// CacheArray, IndexArray and LastRowArray start with nodecore's ArrayObject; their native
// method lists start with Leaf's (vx::nodecore::LeafMethods).  Each type publishes its list
// as a capsule in its dict (vx::kNativeMethodsAttr), named by the capsule texts below.
#pragma once

#include "vellix/nodecore.h"

#include <pythread.h>

#include <cstddef>
#include <cstdint>

namespace vx::seekcore {

// CacheArray: the bounds array of an index.  `mem_space_id` is the {1, nbounds} memory
// dataspace one bounds row is read through (0 until initread creates it).
struct CacheArrayObject {
    nodecore::ArrayObject array;
    hid_t mem_space_id;
};

// IndexArray: a two-dimensional array of sorted values (or of their row numbers).
//
// The first fourteen fields are the interface; the ones after `bufferlb` are this module's
// own bookkeeping: the arrays the borrowed pointers point into (held, so that the pointers
// stay valid whatever the Python layer rebinds), their lengths in elements, the element kind
// the object was prepared for, and the lock that serialises the users of the shared buffers
// and caches (searches release the interpreter lock while they read).
struct IndexArrayObject {
    nodecore::ArrayObject array;
    int32_t* rbufst;     // data of index.starts
    int32_t* rbufln;     // data of index.lengths
    void* rbufrv;        // data of the copy of index.ranges
    void* rbufbc;        // data of bufferbc
    void* rbuflb;        // data of bufferlb
    hid_t mem_space_id;  // {1, chunksize}
    int32_t chunksize;
    int32_t slicesize;
    int32_t nbounds;
    PyObject* bounds;       // the index's CacheArray
    PyObject* boundscache;  // NumCache of bounds rows
    PyObject* sortedcache;  // NumCache of sorted chunks
    PyObject* bufferbc;     // ndarray[nbounds]
    PyObject* bufferlb;     // ndarray[chunksize]
    // ---- own bookkeeping
    PyObject* starts_arr;  // the arrays rbufst, rbufln and rbufrv point into
    PyObject* lengths_arr;
    PyObject* ranges_arr;
    int64_t nstarts;  // elements of each
    int64_t nlengths;
    int64_t nranges;
    int32_t kind;    // search suffix the object was prepared for (SearchKind), -1 none
    int32_t elsize;  // bytes per value of the column
    PyThread_type_lock lock;
    unsigned long lock_owner;  // thread holding `lock`, 0 when free
};

// LastRowArray: one-dimensional sorted values (or row numbers) of the last row of an index.
struct LastRowArrayObject {
    nodecore::ArrayObject array;
};

struct CacheArrayMethods {
    nodecore::LeafMethods leaf;
    // Creates a new {1, nbounds} memory dataspace (closing the previous one).  0, or -1 with
    // an exception set.
    int (*initread)(CacheArrayObject* self, int nbounds);
    // Reads values [start, stop) of bounds row nrow into rbuf (stop - start == nbounds).
    // 0, or -1 with an exception set.
    int (*read_slice)(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop,
                      void* rbuf);
};

struct IndexArrayMethods {
    nodecore::LeafMethods leaf;
    // Reads one sorted chunk into rbuflb and returns it; NULL with an exception set.
    void* (*_g_read_sorted_slice)(IndexArrayObject* self, hsize_t irow, hsize_t start,
                                  hsize_t stop);
    // Address of the nbounds bounds of row nrow (cached); NULL with an exception set.
    void* (*get_lru_bounds)(IndexArrayObject* self, int nrow, int nbounds);
    // Address of the cs values of chunk nchunk of row nrow (cached); NULL with an exception.
    void* (*get_lru_sorted)(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs);
};

static_assert(offsetof(CacheArrayObject, mem_space_id) == sizeof(nodecore::ArrayObject));
static_assert(offsetof(IndexArrayObject, rbufst) == sizeof(nodecore::ArrayObject));
static_assert(offsetof(IndexArrayObject, rbufln) ==
              offsetof(IndexArrayObject, rbufst) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, rbufrv) ==
              offsetof(IndexArrayObject, rbufln) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, rbufbc) ==
              offsetof(IndexArrayObject, rbufrv) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, rbuflb) ==
              offsetof(IndexArrayObject, rbufbc) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, mem_space_id) ==
              offsetof(IndexArrayObject, rbuflb) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, chunksize) ==
              offsetof(IndexArrayObject, mem_space_id) + sizeof(hid_t));
static_assert(offsetof(IndexArrayObject, slicesize) == offsetof(IndexArrayObject, chunksize) + 4);
static_assert(offsetof(IndexArrayObject, nbounds) == offsetof(IndexArrayObject, slicesize) + 4);
static_assert(offsetof(IndexArrayObject, boundscache) ==
              offsetof(IndexArrayObject, bounds) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, sortedcache) ==
              offsetof(IndexArrayObject, boundscache) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, bufferbc) ==
              offsetof(IndexArrayObject, sortedcache) + sizeof(void*));
static_assert(offsetof(IndexArrayObject, bufferlb) ==
              offsetof(IndexArrayObject, bufferbc) + sizeof(void*));
static_assert(offsetof(CacheArrayMethods, initread) == sizeof(nodecore::LeafMethods));
static_assert(offsetof(IndexArrayMethods, _g_read_sorted_slice) == sizeof(nodecore::LeafMethods));

inline constexpr char kCacheArrayMethodsCapsule[] = "vellix.seekcore.CacheArrayMethods";
inline constexpr char kIndexArrayMethodsCapsule[] = "vellix.seekcore.IndexArrayMethods";
inline constexpr char kLastRowArrayMethodsCapsule[] = "vellix.nodecore.LeafMethods";

}  // namespace vx::seekcore
