-- The read-only datafiles, their names on one line with a blank between them (nothing when there are none).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET LINESIZE 32767
select listagg(name, ' ') within group (order by file#) from v$datafile where enabled = 'READ ONLY';
