-- The open mode.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select open_mode from v$database;
