// The canvas's GLSL programs: one per colour format, built from the
// built-in sources or from shader files named in the configuration, and
// their release.
#include "client/gui/GuiLog.h"
#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"
#include "common/system/ZulFileAccess.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

const char* const kVertexShaderText = R"(#version 120
attribute vec2 position;
varying vec2 texcoord;
void main() {
    texcoord = position * vec2(0.5, -0.5) + vec2(0.5, 0.5);
    gl_Position = vec4(position.x, position.y, 0.0, 1.0);
}
)";

// Passes the sampled texel through unchanged, so RGB24, RGBA and packed RGB10 uploads all draw
// through this one program.
const char* const kFragmentShaderTextRGB = R"(#version 120
uniform sampler2D texture0;
varying vec2 texcoord;
void main() {
    gl_FragColor = texture2D(texture0, texcoord);
}
)";

// The planes arrive as G, B, R in data0..data2 and so in texture0..texture2; they are put back in
// RGB order here, with alpha fixed at 1.
const char* const kFragmentShaderTextRGBp = R"(#version 120
uniform sampler2D texture0;
uniform sampler2D texture1;
uniform sampler2D texture2;
varying vec2 texcoord;
void main() {
    float g = texture2D(texture0, texcoord).r;
    float b = texture2D(texture1, texcoord).r;
    float r = texture2D(texture2, texcoord).r;
    gl_FragColor = vec4(r, g, b, 1.0);
}
)";

// BT.601 for limited-range video with the chroma centred at 0.5.
#define ZUL_YUV_MATH                                                                                         \
    "    y = 1.1643 * (y + -0.0625);\n"                                                                      \
    "    float r = y + 1.5958 * v;\n"                                                                        \
    "    float g = y + -0.39173 * u + -0.81290 * v;\n"                                                       \
    "    float b = y + 2.017 * u;\n"                                                                         \
    "    gl_FragColor = vec4(clamp(r, 0.0, 1.0), clamp(g, 0.0, 1.0), clamp(b, 0.0, 1.0), 1.0);\n"            \
    "}\n"

// NV12 keeps its chroma interleaved in one two-channel texture: U is read from red and V from
// green. Both are shifted by 0.5 so they are centred on zero before ZUL_YUV_MATH, which also
// closes main().
const char* const kFragmentShaderTextNV12 =
    "#version 120\n"
    "uniform sampler2D texture0;\n"
    "uniform sampler2D texture1;\n"
    "varying vec2 texcoord;\n"
    "void main() {\n"
    "    float y = texture2D(texture0, texcoord).r;\n"
    "    float u = texture2D(texture1, texcoord).r - 0.5;\n"
    "    float v = texture2D(texture1, texcoord).g - 0.5;\n" ZUL_YUV_MATH;

// Serves both YUV420p and YUV444p. The coordinates are normalised, so a half-size 4:2:0 chroma
// texture is simply stretched across the frame by sampling.
const char* const kFragmentShaderTextYUV =
    "#version 120\n"
    "uniform sampler2D texture0;\n"
    "uniform sampler2D texture1;\n"
    "uniform sampler2D texture2;\n"
    "varying vec2 texcoord;\n"
    "void main() {\n"
    "    float y = texture2D(texture0, texcoord).r;\n"
    "    float u = texture2D(texture1, texcoord).r - 0.5;\n"
    "    float v = texture2D(texture2, texcoord).r - 0.5;\n" ZUL_YUV_MATH;

#undef ZUL_YUV_MATH

} // namespace

// The built-in sources by program, as process-wide texts.
const char* vertexShaderSrcRGB = kVertexShaderText;
// Each program has its own pointer, but all five vertex pointers start at the same text. The NV12
// and YUV fragment texts are passed straight from the constants above.
const char* vertexShaderSrcRGBp = kVertexShaderText;
const char* vertexShaderSrcNV12 = kVertexShaderText;
const char* vertexShaderSrcYUV420p = kVertexShaderText;
const char* vertexShaderSrcYUV444p = kVertexShaderText;
const char* fragmentShaderSrcRGB = kFragmentShaderTextRGB;
const char* fragmentShaderSrcRGBp = kFragmentShaderTextRGBp;

// What differs between the five programs: sources, settings and log words.
struct ClientGLWidget::ProgramTexts {
    // A null source means there is no built-in shader for this stage; loadSingleShader then uses
    // the setting's file or no shader at all.
    const char* vertexSource;
    const char* fragmentSource;
    // When the setting's fileName() is non-empty, the file's text replaces the built-in source.
    zul::ConfigFilePathValue& vertexSetting;
    zul::ConfigFilePathValue& fragmentSetting;
    int samplers;          // texture0 .. texture<n-1>
    bool bindAllUnits;     // every sampler's unit and texture bound before the lookups
    const char* reprogram; // debug
    const char* program;   // trace
    const char* cannotCreate;
    const char* notCompiled;
    const char* compiled;
    // Chooses whether the "compiled" line is logged at debug level (true) or trace level (false).
    bool compiledAtDebug;
    // errorTail is appended after the sampler name when the uniform lookup fails; assignedTail
    // comes before the location number on success.
    const char* errorTail;
    const char* assignedTail;
    const char* unloadLine; // without name prefix; null logs nothing
};

namespace {

// This is 10 MiB. One byte is kept for the terminator, so at most 10485759 bytes of a shader file
// are used.
constexpr size_t kShaderFileBufferSize = 10485760;

// Deleter that lets unique_ptr close the FILE on every return.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr) {
            fclose(file);
        }
    }
};

} // namespace

// Picks the source (configured file, else built-in, else no shader), compiles it and attaches it
// to program on success. On a compile failure, shaderName stays set, so the caller's
// releaseProgram deletes the shader. Returns true without creating anything when neither a file
// nor a built-in source exists.
bool ClientGLWidget::loadSingleShader(const char* builtInSource, zul::ConfigFilePathValue& setting,
                                      GLuint& shaderName, bool isVertex, GLuint program) {
    const std::string name = canvasName();
    const std::string kind = isVertex ? "vertex" : "fragment";
    const char* source = builtInSource;
    // The file and its buffer are released on every way out.
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<FILE, FileCloser> file;

    // Only the file name is tested; the path actually opened is the setting's value().
    if (!setting.fileName().empty()) {
        const std::string path = setting.value();
        zul::ZulLogger::notice(name + ": Loading " + kind + " shader code from '" + path + "'");
        // nothrow, so a failed 10 MiB allocation returns false instead of throwing.
        buffer.reset(new (std::nothrow) char[kShaderFileBufferSize]);
        if (!buffer) {
            zul::ZulLogger::critical("Malloc error in loadSingleShader");
            return false;
        }
        file.reset(zul::zulOpenFile(path, zul::OPEN_READ, true, false, false));
        if (file) {
            size_t count = fread(buffer.get(), 1, kShaderFileBufferSize, file.get());
            // A full buffer means the file may be longer. The last byte read gets overwritten by
            // the terminator, so a file of exactly 10485760 bytes loses its final byte.
            if (count == kShaderFileBufferSize) {
                zul::ZulLogger::warning(name + ": File size of '" + path + "' properly too large, read " +
                                        std::to_string(count) + " bytes");
                count = kShaderFileBufferSize - 1;
            }
            // glShaderSource is given no lengths, so it reads the source up to this NUL.
            buffer[count] = '\0';
            source = buffer.get();
            if (guiDebugOn()) {
                zul::ZulLogger::debug(name + ": Shader source (" + kind + "):\n" + source);
            }
        } else {
            zul::ZulLogger::warning(name + ": Can't read '" + path + "'");
            // An unreadable file falls back to the built-in text, unless that text is null.
            if (builtInSource == nullptr) {
                zul::ZulLogger::error(name + ": No default " + kind + " shader defined, giving up");
                return false;
            }
            zul::ZulLogger::warning(name + ": Defaulting to build-in " + kind + " shader");
            source = builtInSource;
        }
    } else if (builtInSource == nullptr) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": No " + kind + " shader used");
        }
        return true;
    } else if (guiTraceOn()) {
        zul::ZulLogger::trace(name + ": Using build-in " + kind + " shader");
    }

    // The name is stored before compiling, so a failed compile can still be deleted through the
    // record.
    shaderName = glCreateShader(isVertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    if (shaderName == 0) {
        zul::ZulLogger::critical(name + ": Can't create " + kind + " shader object");
        return false;
    }
    glShaderSource(shaderName, 1, &source, nullptr);
    glCompileShader(shaderName);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shaderName, GL_COMPILE_STATUS, &compiled);
    // Only the file is closed here. The buffer must live until return, because source may point
    // into it and is logged below on failure.
    file.reset();
    if (compiled == GL_TRUE) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": " + kind + " shader compiled");
        }
        glAttachShader(program, shaderName);
        return true;
    }
    zul::ZulLogger::critical(name + ": " + kind + " shader not compiled");
    zul::ZulLogger::warning(name + ": Shader source (" + kind + "):\n" + source);
    GLint length = 0;
    glGetShaderiv(shaderName, GL_INFO_LOG_LENGTH, &length);
    zul::ZulLogger::critical(name + ": Reason '" + std::to_string(length) + "'");
    // The info log length can be 0. At least one byte keeps data() and back() valid: length 0
    // gives size 1 and an empty reason.
    std::vector<char> reason(static_cast<size_t>(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(shaderName, static_cast<GLsizei>(reason.size()), nullptr, reason.data());
    // Forces a terminator even if the driver filled the whole buffer.
    reason.back() = '\0';
    zul::ZulLogger::critical(name + ": Reason '" + std::string(reason.data()) + "'");
    return false;
}

// Every failure path releases the record, so its names return to 0 and ready stays false. Only a
// fully linked program with all samplers found ends with ready true, and that flag is what the
// paint paths test.
bool ClientGLWidget::buildProgram(ShaderProgram& record, const ProgramTexts& texts) {
    const std::string name = canvasName();
    // Only a name the current context knows as a program is released first. Otherwise the record's
    // fields are simply overwritten by the new build.
    if (record.program != 0 && glIsProgram(record.program)) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + texts.reprogram);
        }
        releaseProgram(record, texts.unloadLine);
    } else if (guiTraceOn()) {
        zul::ZulLogger::trace(name + texts.program);
    }
    record.program = glCreateProgram();
    if (record.program == 0) {
        zul::ZulLogger::critical(name + texts.cannotCreate);
        releaseProgram(record, texts.unloadLine);
        return false;
    }
    // Short-circuits: the fragment shader is not loaded when the vertex shader fails.
    if (!loadSingleShader(texts.vertexSource, texts.vertexSetting, record.vertexShader, true,
                          record.program) ||
        !loadSingleShader(texts.fragmentSource, texts.fragmentSetting, record.fragmentShader, false,
                          record.program)) {
        releaseProgram(record, texts.unloadLine);
        return false;
    }
    // Both paths feed the corner positions through attribute 0 (the quad
    // path through glVertex, which aliases it); nothing else guarantees that
    // the linker puts "position" there.
    glBindAttribLocation(record.program, 0, "position");
    glLinkProgram(record.program);
    GLint linked = GL_FALSE;
    glGetProgramiv(record.program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        zul::ZulLogger::critical(name + texts.notCompiled);
        releaseProgram(record, texts.unloadLine);
        return false;
    }
    if (texts.compiledAtDebug) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + texts.compiled);
        }
    } else if (guiTraceOn()) {
        zul::ZulLogger::trace(name + texts.compiled);
    }
    static const char* const samplerNames[3] = {"texture0", "texture1", "texture2"};
    // With bindAllUnits false, only unit 0 gets its texture bound here. RGBp has three samplers
    // but binds one unit.
    const int units = texts.bindAllUnits ? texts.samplers : 1;
    for (int i = 0; i < units; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
    }
    // Every sampler must resolve. A configured shader that lacks one of the names, or lets the
    // compiler drop it as unused, yields -1 and fails the whole program.
    for (int i = 0; i < texts.samplers; ++i) {
        record.samplers[i] = glGetUniformLocation(record.program, samplerNames[i]);
        if (record.samplers[i] < 0) {
            zul::ZulLogger::critical(name + ": Error assigning uniform of '" + samplerNames[i] +
                                     texts.errorTail);
            releaseProgram(record, texts.unloadLine);
            return false;
        }
        if (guiTraceOn()) {
            zul::ZulLogger::trace(name + ": Assigned uniform of '" + samplerNames[i] + texts.assignedTail +
                                  std::to_string(record.samplers[i]) + "'");
        }
    }
    // The binding loop left another unit active; unit 0 is restored.
    glActiveTexture(GL_TEXTURE0);
    record.ready = true;
    return true;
}

// Can be called on a half-built record or a second time: zero names are skipped, and every field
// is reset, with samplers at -1.
void ClientGLWidget::releaseProgram(ShaderProgram& record, const char* unloadLine) {
    if (unloadLine != nullptr && guiTraceOn()) {
        zul::ZulLogger::trace(unloadLine);
    }
    record.ready = false;
    if (record.vertexShader != 0) {
        glDeleteShader(record.vertexShader);
    }
    if (record.fragmentShader != 0) {
        glDeleteShader(record.fragmentShader);
    }
    if (record.program != 0) {
        glDeleteProgram(record.program);
    }
    record.program = 0;
    record.vertexShader = 0;
    record.fragmentShader = 0;
    for (GLint& sampler : record.samplers) {
        sampler = -1;
    }
}

namespace {

// Shared by buildProgram's failure paths and the unload methods. The two YUV programs pass null,
// so their release logs nothing.
const char* const kUnloadRGB = "Unloading RGB shaders";
const char* const kUnloadRGBp = "Unloading RGBp shaders";
const char* const kUnloadNV12 = "Unloading NV12 shaders";

} // namespace

// One sampler, texture0, and only unit 0 bound. The "compiled" line is logged at trace level.
bool ClientGLWidget::loadShadersRGB() {
    const ProgramTexts texts{vertexShaderSrcRGB,
                             fragmentShaderSrcRGB,
                             zul::s_vertexShaderRGB,
                             zul::s_fragmentShaderRGB,
                             1,
                             false,
                             ": Reprogramming OpenGL shader",
                             ": Programming OpenGL shader",
                             ": Can't create OpenGL program object",
                             ": RGB shader program not compiled",
                             ": RGB shader program compiled",
                             false,
                             "' to shader program",
                             "' to shader program '",
                             kUnloadRGB};
    return buildProgram(m_rgbProgram, texts);
}

// Three samplers but only unit 0 bound before lookup; the "compiled" line is logged at debug
// level.
bool ClientGLWidget::loadShadersRGBp() {
    const ProgramTexts texts{vertexShaderSrcRGBp,
                             fragmentShaderSrcRGBp,
                             zul::s_vertexShaderRGBp,
                             zul::s_fragmentShaderRGBp,
                             3,
                             false,
                             ": Reprogramming OpenGL RGBp shader",
                             ": Programming OpenGL RGBp shader",
                             ": Can't create OpenGL program object",
                             ": RGBp shader program not compiled",
                             ": RGBp shader program compiled",
                             true,
                             "' to shader program",
                             "' to shader program '",
                             kUnloadRGBp};
    return buildProgram(m_rgbpProgram, texts);
}

// Two samplers, matching the Y texture and the interleaved UV texture.
bool ClientGLWidget::loadShadersNV12() {
    const ProgramTexts texts{vertexShaderSrcNV12,
                             kFragmentShaderTextNV12,
                             zul::s_vertexShaderNV12,
                             zul::s_fragmentShaderNV12,
                             2,
                             true,
                             ": Reprogramming OpenGL NV12 shaders",
                             ": Programming OpenGL NV12 shaders",
                             ": Can't create OpenGL program object",
                             ": NV12 shader program not compiled",
                             ": NV12 shader program compiled",
                             false,
                             "' to NV12 shader program",
                             "' to NV12 shader program '",
                             kUnloadNV12};
    // The extra "Loaded" line is logged only when the build succeeded.
    if (!buildProgram(m_nv12Program, texts)) {
        return false;
    }
    if (guiDebugOn()) {
        zul::ZulLogger::debug("Loaded NV12 shaders");
    }
    return true;
}

// Shares its fragment text with YUV444p; only the settings and log words differ.
bool ClientGLWidget::loadShadersYUV420p() {
    const ProgramTexts texts{vertexShaderSrcYUV420p,
                             kFragmentShaderTextYUV,
                             zul::s_vertexShaderYUV420p,
                             zul::s_fragmentShaderYUV420p,
                             3,
                             true,
                             ": Reprogramming OpenGL YUV420p shaders",
                             ": Programming OpenGL YUV420p shaders",
                             ": Can't create OpenGL YUV420p program object",
                             ": YUV420p shader program not compiled",
                             ": YUV420p shader program compiled",
                             true,
                             "' to yuv420p shader program",
                             "' to yuv420p shader program '",
                             nullptr};
    return buildProgram(m_yuv420pProgram, texts);
}

// Same fragment text as YUV420p. Its "compiled" line is logged at trace level.
bool ClientGLWidget::loadShadersYUV444p() {
    const ProgramTexts texts{vertexShaderSrcYUV444p,
                             kFragmentShaderTextYUV,
                             zul::s_vertexShaderYUV444p,
                             zul::s_fragmentShaderYUV444p,
                             3,
                             true,
                             ": Reprogramming OpenGL YUV444p shaders",
                             ": Programming OpenGL YUV444p shaders",
                             ": Can't create OpenGL YUV444p program object",
                             ": YUV444p shader program not compiled",
                             ": YUV444p shader program compiled",
                             false,
                             "' to yuv444p shader program",
                             "' to yuv444p shader program '",
                             nullptr};
    return buildProgram(m_yuv444pProgram, texts);
}

// Without colour conversion, quad mode needs no program (fixed function) and returns true;
// triangle mode must build the RGB program. With conversion, the RGB program's result is ignored
// because paintGLRGB falls back to quads.
bool ClientGLWidget::loadShaders() {
    const std::string name = canvasName();
    if (!zul::g_hwColorConversion.get()) {
        if (guiDebugOn()) {
            zul::ZulLogger::debug(name + ": Shader color conversion disabled");
        }
        if (m_quads) {
            return true;
        }
        if (loadShadersRGB()) {
            return true;
        }
        zul::ZulLogger::critical(name + ": Can't load shader for rendering stream");
        // The key name is concatenated as text; the setting object is not consulted.
        zul::ZulLogger::critical(name + ": Try to set '" + "Client.openGLRenderMode" + "' to 'quads'");
        return false;
    }
    if (!m_quads) {
        loadShadersRGB();
    }
    if (!m_textureRg) {
        // Without one- and two-channel textures these programs would sample
        // nothing useful: the decoders convert to RGB24 instead.
        zul::ZulLogger::warning(name + ": OpenGL 3.0 or GL_ARB_texture_rg missing, YUV420p, YUV444p, NV12 "
                                       "and GBRP drawing not available");
        // The RGB program built above stays usable even though the result is false.
        return false;
    }
    // Separate locals make all four builds run even when an earlier one fails, so each format's
    // ready flag is settled on its own.
    const bool rgbp = loadShadersRGBp();
    const bool nv12 = loadShadersNV12();
    const bool yuv420p = loadShadersYUV420p();
    const bool yuv444p = loadShadersYUV444p();
    return rgbp && nv12 && yuv420p && yuv444p;
}

// Always returns true; releaseProgram reports nothing.
bool ClientGLWidget::unloadShadersRGB() {
    releaseProgram(m_rgbProgram, kUnloadRGB);
    return true;
}

bool ClientGLWidget::unloadShadersRGBp() {
    releaseProgram(m_rgbpProgram, kUnloadRGBp);
    return true;
}

bool ClientGLWidget::unloadShadersNV12() {
    releaseProgram(m_nv12Program, kUnloadNV12);
    return true;
}

bool ClientGLWidget::unloadShadersYUV420p() {
    releaseProgram(m_yuv420pProgram, nullptr);
    return true;
}

bool ClientGLWidget::unloadShadersYUV444p() {
    releaseProgram(m_yuv444pProgram, nullptr);
    return true;
}

// Releases all five records whatever their state, each through the same reset as a failed build.
bool ClientGLWidget::unloadShaders() {
    const std::string name = canvasName();
    if (guiTraceOn()) {
        zul::ZulLogger::trace(name + ": Unloading shaders");
    }
    unloadShadersRGB();
    unloadShadersRGBp();
    unloadShadersNV12();
    unloadShadersYUV420p();
    unloadShadersYUV444p();
    if (guiTraceOn()) {
        zul::ZulLogger::trace(name + ": Done unloading shaders");
    }
    return true;
}
