-- The pairing code of a plix-relay hello, read the way the relay reads it, so
-- that HAProxy sends both parties of a code to the same relay.
--
-- Converter lua.plix_code: takes the request bytes (req.payload(0,0)) and
-- returns the decoded value of the last top-level "code" member of the first
-- line, the key matched exactly or ASCII-case-insensitively, a null value
-- leaving it unchanged; nothing when the line holds no such code or cannot be
-- a valid hello. It does not check everything the relay checks: a line that
-- the relay refuses answers the same refusal on every relay, so where it goes
-- does not matter. What it must get right is the code of every line that the
-- relay accepts.

-- White space trimmed from the line's start: U+0009-U+000D, U+0020, U+0085,
-- U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
local function isTrimmed(cp)
    return (cp >= 0x09 and cp <= 0x0D) or cp == 0x20 or cp == 0x85 or cp == 0xA0 or cp == 0x1680
        or (cp >= 0x2000 and cp <= 0x200A) or cp == 0x2028 or cp == 0x2029 or cp == 0x202F
        or cp == 0x205F or cp == 0x3000
end

local function skipLeadingSpace(s)
    local i = 1
    while i <= #s do
        local ok, cp = pcall(utf8.codepoint, s, i)
        if not ok or not isTrimmed(cp) then break end
        i = utf8.offset(s, 2, i)
    end
    return i
end

local function skipSpace(s, i)
    return s:find("[^ \t\r\n]", i) or #s + 1
end

local simpleEscapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function hex4(s, i)
    local digits = s:match("^%x%x%x%x", i)
    return digits and tonumber(digits, 16)
end

-- The string token starting at s[i] == '"': its decoded text and the index
-- after it, or nil. A lone or misordered surrogate escape gives U+FFFD.
local function readString(s, i)
    local out, j = {}, i + 1
    while true do
        local k = s:find('["\\]', j)
        if not k then return nil end
        out[#out + 1] = s:sub(j, k - 1)
        if s:byte(k) == 34 then return table.concat(out), k + 1 end
        local e = s:sub(k + 1, k + 1)
        if e == "u" then
            local cp = hex4(s, k + 2)
            if not cp then return nil end
            j = k + 6
            if cp >= 0xD800 and cp <= 0xDBFF and s:sub(j, j + 1) == "\\u" then
                local low = hex4(s, j + 2)
                if low and low >= 0xDC00 and low <= 0xDFFF then
                    cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00)
                    j = j + 6
                end
            end
            if cp >= 0xD800 and cp <= 0xDFFF then cp = 0xFFFD end
            out[#out + 1] = utf8.char(cp)
        else
            local c = simpleEscapes[e]
            if not c then return nil end
            out[#out + 1] = c
            j = k + 2
        end
    end
end

-- The index after the value starting at s[i], or nil. Nested objects and
-- arrays are skipped whole, strings inside them included.
local function skipValue(s, i)
    local c = s:sub(i, i)
    if c == '"' then
        local _, after = readString(s, i)
        return after
    end
    if c == "{" or c == "[" then
        local depth, j = 0, i
        while true do
            local k = s:find('[%[%]{}"]', j)
            if not k then return nil end
            local ch = s:sub(k, k)
            if ch == '"' then
                local _, after = readString(s, k)
                if not after then return nil end
                j = after
            else
                depth = depth + ((ch == "{" or ch == "[") and 1 or -1)
                j = k + 1
                if depth == 0 then return j end
            end
        end
    end
    local after = s:find("[,}%] \t\r\n]", i)
    if after == i then return nil end
    return after
end

local function isCodeKey(key)
    return key:gsub("[A-Z]", string.lower) == "code"
end

local function helloCode(line)
    local i = skipLeadingSpace(line)
    if line:sub(i, i) ~= "{" then return nil end
    i = skipSpace(line, i + 1)
    if line:sub(i, i) == "}" then return nil end
    local code
    while true do
        if line:sub(i, i) ~= '"' then return nil end
        local key
        key, i = readString(line, i)
        if not key then return nil end
        i = skipSpace(line, i)
        if line:sub(i, i) ~= ":" then return nil end
        i = skipSpace(line, i + 1)
        if isCodeKey(key) then
            if line:sub(i, i) == '"' then
                code, i = readString(line, i)
                if not code then return nil end
            elseif line:sub(i, i + 3) == "null" then
                i = i + 4
            else
                return nil -- a number, boolean, object or array: the relay refuses the line
            end
        else
            i = skipValue(line, i)
            if not i then return nil end
        end
        i = skipSpace(line, i)
        local c = line:sub(i, i)
        if c == "}" then return code end
        if c ~= "," then return nil end
        i = skipSpace(line, i + 1)
    end
end

core.register_converters("plix_code", function(payload)
    local lf = payload:find("\n", 1, true)
    if not lf then return nil end
    return helloCode(payload:sub(1, lf - 1))
end)
