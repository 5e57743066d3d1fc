-- One run of the export scenario in Ardour's headless Lua session tool (ardour7-lua), driven by
-- tools/ardour-export-check.sh: a mono track on one of the Dummy backend's generated inputs (ARV_INPUT,
-- pink noise unless told otherwise: a signal across the band, so that the ears' difference shows), the
-- plug-in named in ARV_PLUGIN before the fader, an export of three seconds, a short roll, then the
-- session closes.

local dir = assert (os.getenv ("ARV_SESSION_DIR"), "ARV_SESSION_DIR unset")
local pluginName = os.getenv ("ARV_PLUGIN") or ""
local exportName = os.getenv ("ARV_EXPORT_NAME") or "export"
local input = os.getenv ("ARV_INPUT") or "Pink Noise"
local rate = 48000

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:set_device_name (input)
local session = create_session (dir .. "/session", "session", rate)
assert (session, "no session")

local tracks = Session:new_audio_track (1, 2, nil, 1, "Mono", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front ()
-- The Dummy backend's first capture port carries the generated signal; the track plays what arrives there.
track:monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)

local plugin = nil
if pluginName ~= "" then
	plugin = ARDOUR.LuaAPI.new_plugin (Session, pluginName, ARDOUR.PluginType.VST3, "")
	assert (not plugin:isnil (), "plug-in not found: " .. pluginName)
	-- Index 0: ahead of the fader.
	assert (track:add_processor_by_index (plugin, 0, nil, true), "plug-in not added")
	print ("ARV plug-in added: " .. plugin:name ())
end
print ("ARV block size: " .. Session:get_block_size ())

local export = Session:simple_export ()
export:set_name (exportName)
export:set_folder (dir)
export:set_range (0, 3 * rate)
-- Ardour's stock "WAV @ session-rate" preset.
assert (export:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"), "no export preset")
assert (export:check_outputs (), "nothing to export")
print ("ARV export: " .. tostring (export:run_export ()))

Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (500000)
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (200000)

-- The script's own references would keep the track (and the plug-in) alive past the session and
-- the engine, to be destroyed when the Lua state goes: then the track's ports unregister from a
-- port manager that no longer exists. Drop them while the session still stands.
export = nil
track = nil
tracks = nil
plugin = nil
collectgarbage ()

close_session ()
print ("ARV session closed")
