// RAII for HDF5: an owning identifier that closes itself by identifier type, and a guard
// that suspends HDF5's automatic error printing for a scope.
#pragma once

#include <utility>

#include "vellix/h5compat.h"

namespace vx {

// Owns one HDF5 identifier and closes it with the close call of its type.
class Hid {
public:
    Hid() noexcept = default;
    explicit Hid(hid_t id) noexcept : id_(id) {}
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Hid& operator=(Hid&& o) noexcept {
        if (this != &o) {
            close();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~Hid() { close(); }

    hid_t get() const noexcept { return id_; }
    operator hid_t() const noexcept { return id_; }
    bool valid() const noexcept { return id_ >= 0; }
    explicit operator bool() const noexcept { return id_ >= 0; }
    // Hands the identifier over to the caller, who closes it.
    hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }
    void reset(hid_t id = H5I_INVALID_HID) noexcept {
        close();
        id_ = id;
    }
    // Closes now; the result of the close (negative on failure), or 0 when empty.
    herr_t close() noexcept {
        if (id_ < 0) return 0;
        hid_t id = std::exchange(id_, H5I_INVALID_HID);
        return close_id(id);
    }

    static herr_t close_id(hid_t id) noexcept {
        switch (H5Iget_type(id)) {
            case H5I_FILE: return H5Fclose(id);
            case H5I_GROUP: return H5Gclose(id);
            case H5I_DATATYPE: return H5Tclose(id);
            case H5I_DATASPACE: return H5Sclose(id);
            case H5I_DATASET: return H5Dclose(id);
            case H5I_ATTR: return H5Aclose(id);
            case H5I_GENPROP_LST: return H5Pclose(id);
            case H5I_ERROR_STACK: return H5Eclose_stack(id);
            default: return H5Idec_ref(id) < 0 ? -1 : 0;
        }
    }

private:
    hid_t id_ = H5I_INVALID_HID;
};

// Suspends HDF5's automatic error printing on the default stack for one scope, through
// whichever error interface is in effect, and restores the saved handler afterwards.
class ErrorPrintingSuspended {
public:
    ErrorPrintingSuspended() noexcept {
        unsigned is_v2 = 1;
        H5Eauto_is_v2(H5E_DEFAULT, &is_v2);
        v2_ = is_v2 != 0;
        if (v2_) {
            H5Eget_auto2(H5E_DEFAULT, &f2_, &data_);
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        } else {
            H5Eget_auto1(&f1_, &data_);
            H5Eset_auto1(nullptr, nullptr);
        }
    }
    ~ErrorPrintingSuspended() {
        if (v2_)
            H5Eset_auto2(H5E_DEFAULT, f2_, data_);
        else
            H5Eset_auto1(f1_, data_);
    }
    ErrorPrintingSuspended(const ErrorPrintingSuspended&) = delete;
    ErrorPrintingSuspended& operator=(const ErrorPrintingSuspended&) = delete;

private:
    bool v2_ = true;
    H5E_auto2_t f2_ = nullptr;
    H5E_auto1_t f1_ = nullptr;
    void* data_ = nullptr;
};

}  // namespace vx
