#include "delivery/delivery_policies.hpp"

namespace cratelens {

const DeliveryPolicy& plainDeliveryPolicy() {
    static const DeliveryPolicy plain;
    return plain;
}

const DeliveryPolicy& gzipDeliveryPolicy() {
    static const DeliveryPolicy gzip = [] {
        DeliveryPolicy p;
        p.extractRefused = "GZIP 文件不支持解压操作";
        p.textPreview = false;
        return p;
    }();
    return gzip;
}

namespace {
// A file compressed whole, as .gz: previews only, without the text branch.
DeliveryPolicy compressedFilePolicy(std::string_view extractRefused) {
    DeliveryPolicy p;
    p.extractRefused = extractRefused;
    p.textPreview = false;
    return p;
}
}  // namespace

const DeliveryPolicy& bzip2DeliveryPolicy() {
    static const DeliveryPolicy p = compressedFilePolicy("BZIP2 文件不支持解压操作");
    return p;
}

const DeliveryPolicy& xzDeliveryPolicy() {
    static const DeliveryPolicy p = compressedFilePolicy("XZ 文件不支持解压操作");
    return p;
}

const DeliveryPolicy& zstdDeliveryPolicy() {
    static const DeliveryPolicy p = compressedFilePolicy("ZSTD 文件不支持解压操作");
    return p;
}

// Only "preview" and "extract"; a directory answered here; every preview through
// a temporary copy; each failure in a message of its own, ending in the cause's.
const DeliveryPolicy& rarDeliveryPolicy() {
    static const DeliveryPolicy rar = [] {
        DeliveryPolicy p;
        p.invalidAction = "无效的操作类型: ";
        p.directoryAnswer = "目录信息已获取";
        p.textPreview = false;
        p.alwaysCopies = true;
        p.copyPrefix = "rar-preview";
        p.wording.previewFailed = "预览文件失败: ";
        p.wording.extractFailed = "解压文件失败: ";
        p.wording.copyFailed = "创建临时文件失败: ";
        p.wording.replyFailed = "写入响应失败: ";
        // An existing target is a plain error (500), not the 409 the other formats
        // give: clients know RAR's answer as it is, without the offer to overwrite.
        p.wording.targetExists = "文件已存在: ";
        p.wording.makeDirFailed = "创建目录失败: ";
        p.wording.createFailed = "创建文件失败: ";
        p.wording.writeFailed = "写入文件失败: ";
        return p;
    }();
    return rar;
}

}  // namespace cratelens
