-- On a standby: a line when no managed recovery process applies redo on this instance, nothing while one does (its
-- data files are then being written and are not consistent on their own).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select 'NO RECOVERY' from dual
where not exists (select 1 from v$managed_standby where process like 'MRP%');
