// The game's scripts' side of the plug-in: the twenty-two exported functions of libiCloud.so
// declared for P/Invoke, and the script object "iCloudManager" that receives the plug-in's host
// messages and raises them as typed C# events.
//
// Marshalling, as the C declarations in binding/iCloudBinding.h require:
// - every text is UTF-8 both ways (LPUTF8Str); a null string passes a null pointer, which the
//   plug-in reads as "";
// - a returned string is the plug-in's malloc'd copy: the runtime copies it into a managed
//   string and releases it with free, so no caller frees anything; a null result is null;
// - a boolean result is a whole 32-bit int (I4); the one boolean argument, of _iCloudSetBool, is
//   a C bool, one byte (I1);
// - _iCloudDoubleForKey returns a float; _iCloudSetDouble takes a double.
// Call them on the main thread, as a game's scripts do.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;

public static class iCloudBinding
{
    const string Library = "iCloud";

    // ---- Key-value store ----

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudIsiCloudAvailable();

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudSynchronize();

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudHasKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    public static extern string _iCloudAllKeys();

    [DllImport(Library)]
    public static extern void _iCloudRemoveAll();

    [DllImport(Library)]
    public static extern void _iCloudRemoveObjectForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    public static extern string _iCloudStringForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern void _iCloudSetString([MarshalAs(UnmanagedType.LPUTF8Str)] string value,
                                               [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    public static extern string _iCloudDictionaryForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern void _iCloudSetDictionary([MarshalAs(UnmanagedType.LPUTF8Str)] string json,
                                                   [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern float _iCloudDoubleForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern void _iCloudSetDouble(double value, [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern int _iCloudIntForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern void _iCloudSetInt(int value, [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudBoolForKey([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Library)]
    public static extern void _iCloudSetBool([MarshalAs(UnmanagedType.I1)] bool value,
                                             [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    // ---- Document container ----

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudDocumentStoreAvailable();

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    public static extern string _iCloudDocumentsDirectory();

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudIsFileInCloud([MarshalAs(UnmanagedType.LPUTF8Str)] string name);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudIsFileDownloaded([MarshalAs(UnmanagedType.LPUTF8Str)] string name);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.I4)]
    public static extern bool _iCloudAddFile([MarshalAs(UnmanagedType.LPUTF8Str)] string path);

    [DllImport(Library)]
    public static extern void _iCloudEvictFile([MarshalAs(UnmanagedType.LPUTF8Str)] string name);
}

// One item of the document container, as the "documentStoreUpdated" message lists it.
public struct Document
{
    public readonly string Name;         // the item's file name; null when the item has none
    public readonly bool IsDownloaded;   // its content is on this machine
    public readonly DateTime ChangeDate; // its content-change date, in UTC; the epoch when unknown

    public Document(string name, bool isDownloaded, DateTime changeDate)
    {
        Name = name;
        IsDownloaded = isDownloaded;
        ChangeDate = changeDate;
    }

    public override string ToString()
    {
        return string.Format(CultureInfo.InvariantCulture, "{0} ({1}, {2:u})", Name,
                             IsDownloaded ? "downloaded" : "in the cloud", ChangeDate);
    }
}

public delegate void KeysChangedHandler(string[] keys);
public delegate void DocumentsChangedHandler(Document[] list);
public delegate void EntitlementMissingHandler();

// The script object the plug-in sends its messages to. The host delivers each message by calling
// the method of the message's name with the payload, on the main thread, so every event is raised
// on the main thread. A payload that cannot be read raises nothing and is reported on the console.
public class iCloudManager
{
    public const string ObjectName = "iCloudManager";

    // Another device changed these keys; read their values with the _iCloud… functions.
    public event KeysChangedHandler KeysChanged;
    // The document container's items, all of them, after the first gathering and every change.
    public event DocumentsChangedHandler DocumentsChanged;
    // The application has no key-value store entitlement: values stay on this machine.
    public event EntitlementMissingHandler EntitlementMissing;

    public void keyValueStoreDidChange(string json)
    {
        string[] keys = ReadKeys(json);
        if (keys == null)
        {
            Console.Error.WriteLine("iCloudManager: unreadable keyValueStoreDidChange payload: {0}", Excerpt(json));
            return;
        }
        KeysChangedHandler handler = KeysChanged;
        if (handler != null) handler(keys);
    }

    public void documentStoreUpdated(string json)
    {
        Document[] list = ReadDocuments(json);
        if (list == null)
        {
            Console.Error.WriteLine("iCloudManager: unreadable documentStoreUpdated payload: {0}", Excerpt(json));
            return;
        }
        DocumentsChangedHandler handler = DocumentsChanged;
        if (handler != null) handler(list);
    }

    public void entitlementsMissing(string unused)
    {
        EntitlementMissingHandler handler = EntitlementMissing;
        if (handler != null) handler();
    }

    static string Excerpt(string text)
    {
        if (text == null) return "(null)";
        return text.Length <= 200 ? text : text.Substring(0, 200) + "…";
    }

    // A JSON array of strings; null when the text is anything else.
    public static string[] ReadKeys(string json)
    {
        List<object> array = Json.Parse(json) as List<object>;
        if (array == null) return null;
        string[] keys = new string[array.Count];
        for (int i = 0; i < keys.Length; ++i)
        {
            keys[i] = array[i] as string;
            if (keys[i] == null) return null;
        }
        return keys;
    }

    // A JSON array of document entries; null when the text is anything else. An entry may lack
    // members (it ends at the first the plug-in could not fill): they read as null, false and
    // the epoch.
    public static Document[] ReadDocuments(string json)
    {
        List<object> array = Json.Parse(json) as List<object>;
        if (array == null) return null;
        Document[] list = new Document[array.Count];
        for (int i = 0; i < list.Length; ++i)
        {
            Dictionary<string, object> entry = array[i] as Dictionary<string, object>;
            if (entry == null) return null;
            object name, downloaded, date;
            entry.TryGetValue("filename", out name);
            entry.TryGetValue("isDownloaded", out downloaded);
            entry.TryGetValue("contentChangedDate", out date);
            list[i] = new Document(name as string, downloaded is bool && (bool)downloaded,
                                   FromUnixSeconds(date is double ? (double)date : 0.0));
        }
        return list;
    }

    static readonly DateTime Epoch = new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc);

    // Seconds since the epoch, with fraction, as a UTC date; out of the range of dates, the epoch.
    static DateTime FromUnixSeconds(double seconds)
    {
        double ticks = seconds * TimeSpan.TicksPerSecond;
        if (double.IsNaN(ticks) || ticks < (DateTime.MinValue - Epoch).Ticks || ticks > (DateTime.MaxValue - Epoch).Ticks)
            return Epoch;
        return Epoch.AddTicks((long)ticks);
    }
}

// A small strict JSON reader (RFC 8259) for the plug-in's payloads and results: objects become
// Dictionary<string, object>, arrays List<object>, strings string, numbers double, true and false
// bool, null null. Parse returns null for text that is not JSON; nesting deeper than MaxDepth is
// refused rather than recursed into.
public static class Json
{
    public const int MaxDepth = 512;

    sealed class Malformed : Exception { }

    public static object Parse(string text)
    {
        if (text == null) return null;
        int at = 0;
        try
        {
            object value = ReadValue(text, ref at, 0);
            SkipSpace(text, ref at);
            return at == text.Length ? value : null;
        }
        catch (Malformed)
        {
            return null;
        }
    }

    static void SkipSpace(string s, ref int at)
    {
        while (at < s.Length && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }

    static void Expect(string s, ref int at, char c)
    {
        if (at >= s.Length || s[at] != c) throw new Malformed();
        ++at;
    }

    static object ReadValue(string s, ref int at, int depth)
    {
        if (depth > MaxDepth) throw new Malformed();
        SkipSpace(s, ref at);
        if (at >= s.Length) throw new Malformed();
        char c = s[at];
        if (c == '{') return ReadObject(s, ref at, depth);
        if (c == '[') return ReadArray(s, ref at, depth);
        if (c == '"') return ReadString(s, ref at);
        if (Word(s, ref at, "true")) return true;
        if (Word(s, ref at, "false")) return false;
        if (Word(s, ref at, "null")) return null;
        return ReadNumber(s, ref at);
    }

    static bool Word(string s, ref int at, string word)
    {
        if (string.CompareOrdinal(s, at, word, 0, word.Length) != 0) return false;
        at += word.Length;
        return true;
    }

    static Dictionary<string, object> ReadObject(string s, ref int at, int depth)
    {
        Dictionary<string, object> obj = new Dictionary<string, object>();
        Expect(s, ref at, '{');
        SkipSpace(s, ref at);
        if (at < s.Length && s[at] == '}') { ++at; return obj; }
        while (true)
        {
            SkipSpace(s, ref at);
            if (at >= s.Length || s[at] != '"') throw new Malformed();
            string key = ReadString(s, ref at);
            SkipSpace(s, ref at);
            Expect(s, ref at, ':');
            obj[key] = ReadValue(s, ref at, depth + 1);
            SkipSpace(s, ref at);
            if (at < s.Length && s[at] == ',') { ++at; continue; }
            Expect(s, ref at, '}');
            return obj;
        }
    }

    static List<object> ReadArray(string s, ref int at, int depth)
    {
        List<object> array = new List<object>();
        Expect(s, ref at, '[');
        SkipSpace(s, ref at);
        if (at < s.Length && s[at] == ']') { ++at; return array; }
        while (true)
        {
            array.Add(ReadValue(s, ref at, depth + 1));
            SkipSpace(s, ref at);
            if (at < s.Length && s[at] == ',') { ++at; continue; }
            Expect(s, ref at, ']');
            return array;
        }
    }

    static string ReadString(string s, ref int at)
    {
        Expect(s, ref at, '"');
        StringBuilder b = new StringBuilder();
        while (true)
        {
            if (at >= s.Length) throw new Malformed();
            char c = s[at++];
            if (c == '"') return b.ToString();
            if (c < 0x20) throw new Malformed();
            if (c != '\\') { b.Append(c); continue; }
            if (at >= s.Length) throw new Malformed();
            char e = s[at++];
            switch (e)
            {
                case '"': b.Append('"'); break;
                case '\\': b.Append('\\'); break;
                case '/': b.Append('/'); break;
                case 'b': b.Append('\b'); break;
                case 'f': b.Append('\f'); break;
                case 'n': b.Append('\n'); break;
                case 'r': b.Append('\r'); break;
                case 't': b.Append('\t'); break;
                case 'u':
                    int code;
                    if (at + 4 > s.Length ||
                        !int.TryParse(s.Substring(at, 4), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code))
                        throw new Malformed();
                    at += 4;
                    b.Append((char)code);  // surrogate pairs arrive as two escapes, in order
                    break;
                default: throw new Malformed();
            }
        }
    }

    static double ReadNumber(string s, ref int at)
    {
        int start = at;
        if (at < s.Length && s[at] == '-') ++at;
        if (at >= s.Length || s[at] < '0' || s[at] > '9') throw new Malformed();
        if (s[at] == '0') ++at;
        else while (at < s.Length && s[at] >= '0' && s[at] <= '9') ++at;
        if (at < s.Length && s[at] == '.')
        {
            ++at;
            if (at >= s.Length || s[at] < '0' || s[at] > '9') throw new Malformed();
            while (at < s.Length && s[at] >= '0' && s[at] <= '9') ++at;
        }
        if (at < s.Length && (s[at] == 'e' || s[at] == 'E'))
        {
            ++at;
            if (at < s.Length && (s[at] == '+' || s[at] == '-')) ++at;
            if (at >= s.Length || s[at] < '0' || s[at] > '9') throw new Malformed();
            while (at < s.Length && s[at] >= '0' && s[at] <= '9') ++at;
        }
        // A number beyond the range of doubles (which the plug-in never writes) is refused.
        double value;
        if (!double.TryParse(s.Substring(start, at - start), NumberStyles.Float, CultureInfo.InvariantCulture, out value))
            throw new Malformed();
        return value;
    }
}
